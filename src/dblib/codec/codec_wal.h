#pragma once

// Internal to the codec: the write-ahead log. Frame pages are encrypted on
// write and authenticated and decrypted on read, and the checksum chain in
// the file runs over the encrypted frames, as SQLCipher writes it. New
// frames are gathered and written in runs (see WalState).

#include "dblib/codec/codec_file_state.h"

#include <cstddef>
#include <cstdint>

namespace dblib::codec {

int wal_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset);

int wal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset);

// Writes the frames gathered and the frame header held back, if any. Called
// before anything else is done to the file, and at its close.
int write_pending(CodecFile* f);

}  // namespace dblib::codec
