#pragma once

// Internal to the codec: the rollback journal. Page images are encrypted on
// write and decrypted on read, and each record's checksum is kept over the
// encrypted image in the file while SQLite sees one over the plaintext.

#include "dblib/codec/codec_file_state.h"

#include <cstddef>
#include <cstdint>

namespace dblib::codec {

// A page image that does not authenticate is an error (SQLITE_IOERR_DATA)
// when its record is whole: the journal is damaged or of other keys. In a
// torn record it makes SQLite's checksum fail, which ends the playback there.
int journal_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset);

int journal_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset);

}  // namespace dblib::codec
