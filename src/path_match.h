#pragma once

// Which content row a track entry's path names, one rule for sync, its dry
// run and the preview. Both sides are compared as absolute_normal_path leaves
// them. A path equal byte for byte to a row's path matches that row. Failing
// that, a path canonically equivalent to a row's path (the same text after
// Unicode NFC normalisation of both) matches it: macOS hands out accented
// file names composed or decomposed, depending on the application, and its
// file systems take both for one name. Compatibility forms (ligatures,
// full-width letters) and case are never folded, since they name different
// files on many volumes. A path that is not valid UTF-8 matches byte for
// byte or not at all.
//
// Of several rows that a path matches, the last in library order wins, as
// it does for rows that share one path; an exact match always wins over an
// equivalent one, so every path that matched byte for byte still matches
// the same row.

#include "text_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace path_match {

// The NFC form of `path` when it is valid UTF-8 and not in NFC already;
// nullopt for every other path (plain ASCII and most accented paths are in
// NFC and cost a scan; text that is not UTF-8, or longer than ICU takes,
// has no equivalent). Safe to call from several threads at once.
std::optional<std::string> composed_form(std::string_view path);

// The second chance: for each NFC form that at least one row's path has
// without being in NFC, the path of the last row in library order whose
// path has that form. A library whose paths are all in NFC leaves it empty,
// and then it costs nothing.
class EquivalentPaths {
 public:
  // Takes the next row in library order, after or before it goes into the
  // map of exact paths. `composed` is composed_form(path), which callers
  // work out on their reading threads.
  void add_row(std::string_view path, std::optional<std::string> composed);

  // The path of the last row whose path has the NFC form `composed`, when
  // some row's path has it without being in NFC. Otherwise nullopt: then
  // only a row stored in exactly that form can have it.
  std::optional<std::string_view> last_row_with(std::string_view composed) const;

  bool empty() const { return rows_.empty(); }
  void clear() { text_map::TextMap<std::string>().swap(rows_); }

 private:
  text_map::TextMap<std::string> rows_;  // NFC form → path of the last row with it
};

template <typename RowMap>
struct Match {
  typename RowMap::const_iterator row;  // rows.end() when no row matches
  bool by_equivalence = false;          // no row has the path byte for byte
};

// The row that `path` names. `rows` maps each row's path to the last row
// with it; `equivalents` holds the same rows.
template <typename RowMap>
Match<RowMap> find_row(const RowMap& rows, const EquivalentPaths& equivalents, std::string_view path) {
  const auto exact = rows.find(path);
  if (exact != rows.end()) return {exact, false};
  const std::optional<std::string> composed = composed_form(path);
  if (!composed && equivalents.empty()) return {rows.end(), false};
  const std::string_view form = composed ? std::string_view(*composed) : path;
  std::optional<std::string_view> target = equivalents.last_row_with(form);
  if (!target) {
    // Without a row outside NFC of this form, a row stored in NFC is the
    // only candidate; `path` itself, when in NFC, was looked for above.
    if (!composed) return {rows.end(), false};
    target = form;
  }
  const auto row = rows.find(*target);
  return {row, row != rows.end()};
}

// The progress line of a pass in which `count` entries matched by
// equivalence only.
std::string equivalence_progress_line(std::int64_t count);

}  // namespace path_match
