#pragma once

// Internal to the codec: the WAL index (the -shm file) that every process
// with the library open shares.

#include "dblib/codec/codec_file_state.h"

namespace dblib::codec {

// SQLite computes the WAL checksums over the plaintext it hands the codec
// and keeps the chain's last value in the WAL index header, which every
// process that opens the library shares; the file holds the chain over the
// encrypted frames. A writer in another process continues the chain from the
// index, so the index must hold the file's value, as it does when SQLCipher
// writes. Call it on the main database's handle while it still holds the WAL
// write lock, at its release: the header then names the last committed
// frame, which is in the file. Written as SQLite writes the header (second
// copy, barrier, first copy), so a reader sees either copy differ and
// retries. Our own connection finds the header changed at its next read and
// reloads it.
void publish_wal_checksum(CodecFile* f);

// Copies the header of the WAL index whose first region is `index` into
// `header` (k_index_header_size bytes). false while SQLite is writing it
// (its two copies differ) or before it has been set up.
bool read_index_header(volatile void* index, std::uint8_t* header);

}  // namespace dblib::codec
