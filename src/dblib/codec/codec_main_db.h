#pragma once

// Internal to the codec: the main database file. Pages are encrypted on
// write, and authenticated and decrypted on read, with the pages of a
// sequential scan read ahead and checked on the worker threads.

#include "dblib/codec/codec_file_state.h"

#include <cstddef>
#include <cstdint>

namespace dblib::codec {

int main_read(CodecFile* f, std::uint8_t* out, std::size_t amount, std::int64_t offset);

// Takes whole pages only, and refuses a page 1 whose header leaves no room
// for the cipher's IV and HMAC.
int main_write(CodecFile* f, const std::uint8_t* in, std::size_t amount, std::int64_t offset);

}  // namespace dblib::codec
