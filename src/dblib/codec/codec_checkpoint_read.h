#pragma once

// Internal to the codec: the WAL frames a checkpoint copies, read and
// decrypted ahead of it (see CheckpointAhead).

#include "dblib/codec/codec_file_state.h"

#include <cstdint>

namespace dblib::codec {

// Serves the page image of WAL frame `frame` to SQLite from the frames read
// ahead, reading the next batch of them when it is not there. false: not a
// read of a checkpoint, or a frame that did not read or authenticate ahead;
// the caller then reads it on its own (and reports what is wrong with it).
bool checkpoint_read(CodecFile* f, std::uint32_t frame, std::uint8_t* out);

}  // namespace dblib::codec
