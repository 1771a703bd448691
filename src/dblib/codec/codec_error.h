#pragma once

// The codec's account of its last failure on this thread. The codec runs
// below SQLite, which reports only an error code; the connection adds this
// text to SQLite's message.

#include <string>

namespace dblib {

// Keeps `text` as this thread's last codec failure (a page that did not
// authenticate, a write refused), replacing any earlier one. Never given key
// material.
void note_codec_error(std::string text);

// The last failure noted on this thread, cleared by the call.
std::string take_codec_error();

}  // namespace dblib
