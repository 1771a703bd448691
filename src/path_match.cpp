#include "path_match.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ustring.h>

#include <limits>
#include <stdexcept>

namespace path_match {
namespace {

bool is_ascii(std::string_view text) {
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

// ICU's normaliser reads ill-formed UTF-8 safely but passes it through
// unchanged, so validity is checked by the converter, which refuses it
// (overlong forms and encoded surrogates included) even when it only
// measures.
bool is_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

[[noreturn]] void icu_failure(const char* what, UErrorCode status) {
  throw std::runtime_error(fmt::format("Unicode normalisation ({}): {}", what, u_errorName(status)));
}

// ICU's NFC normaliser, loaded on first use. ICU's own load is safe from
// several threads, but inside the ICU library, which ThreadSanitizer does
// not see; a function-local static makes the load's ordering visible to it.
const icu::Normalizer2* nfc_normalizer() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* loaded = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) icu_failure("NFC data", status);
    return loaded;
  }();
  return nfc;
}

}  // namespace

std::optional<std::string> composed_form(std::string_view path) {
  if (is_ascii(path)) return std::nullopt;
  if (path.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = nfc_normalizer();
  const icu::StringPiece text(path.data(), static_cast<std::int32_t>(path.size()));
  // The quick check settles nearly every path without normalising it; a
  // path it passes needs no composed form, valid UTF-8 or not.
  const bool in_nfc = nfc->isNormalizedUTF8(text, status);
  if (U_FAILURE(status)) icu_failure("check", status);
  if (in_nfc || !is_utf8(path)) return std::nullopt;
  std::string composed;
  composed.reserve(path.size());
  icu::StringByteSink<std::string> sink(&composed);
  nfc->normalizeUTF8(0, text, sink, nullptr, status);
  if (U_FAILURE(status)) icu_failure("composing", status);
  return composed;
}

void EquivalentPaths::add_row(std::string_view path, std::optional<std::string> composed) {
  if (composed) {
    rows_.insert_or_assign(std::move(*composed), std::string(path));
    return;
  }
  // A row stored in NFC takes over a form that an earlier row outside NFC
  // brought in; before that, such a row is found under its own path.
  if (rows_.empty()) return;
  const auto form = rows_.find(path);
  if (form != rows_.end()) form->second.assign(path);
}

std::optional<std::string_view> EquivalentPaths::last_row_with(std::string_view composed) const {
  if (rows_.empty()) return std::nullopt;
  const auto form = rows_.find(composed);
  if (form == rows_.end()) return std::nullopt;
  return std::string_view(form->second);
}

std::string equivalence_progress_line(std::int64_t count) {
  return fmt::format("  Matched {} track(s) whose path differs only in Unicode form (composed/decomposed)", count);
}

}  // namespace path_match
