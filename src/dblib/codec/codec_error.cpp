/*
 * Keeps one failure text in thread-local storage, so no lock is needed.
 */
#include "dblib/codec/codec_error.h"

#include <utility>

namespace dblib {
namespace {

thread_local std::string t_codec_error;

}  // namespace

void note_codec_error(std::string text) { t_codec_error = std::move(text); }

std::string take_codec_error() {
  std::string text = std::move(t_codec_error);
  // A moved-from string's value is unspecified; clearing makes the next take empty.
  t_codec_error.clear();
  return text;
}

}  // namespace dblib
