#include "tag_diff.h"

#include "dblib/base/worker_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace tag_diff {

void TrackCollector::start(std::size_t parts) {
  parts_.clear();
  parts_.resize(parts);
}

void TrackCollector::add(std::size_t part, const dblib::ContentView& row) {
  TrackPart& mine = parts_[part];
  const std::size_t position = mine.rows_read++;
  if (row.deleted || row.FolderPath.empty()) return;
  std::string buffer;
  const std::string_view normalised = track_list_input::absolute_normal_path_into(row.FolderPath, buffer);
  if (position < TrackPart::k_first_rows) {
    mine.first_rows.push_back({position, std::string(row.FolderPath), std::string(normalised)});
  }
  if (auto composed = path_match::composed_form(normalised)) {
    mine.composed.emplace_back(mine.rows.size(), std::move(*composed));
  }
  mine.rows.push_back({mine.text.size(), static_cast<std::uint32_t>(normalised.size()),
                       static_cast<std::uint32_t>(row.ID.size())});
  mine.text.append(normalised);
  mine.text.append(row.ID);
}

std::uint32_t Library::content_number(std::string_view id) {
  const auto found = content_numbers.find(id);
  if (found != content_numbers.end()) return found->second;
  const auto number = static_cast<std::uint32_t>(content_ids.size());
  content_ids.push_back(id);
  content_numbers.emplace(id, number);
  return number;
}

bool Library::associated(std::uint32_t content, std::uint32_t tag) const {
  if (std::size_t{content} + 1 >= association_offsets.size()) return false;
  const auto first = association_tags.begin() + association_offsets[content];
  const auto last = association_tags.begin() + association_offsets[content + 1];
  return std::find(first, last, tag) != last;
}

LibraryRead::LibraryRead(dblib::Rekordbox6Database& db, std::optional<std::vector<TrackPart>> tracks_read) {
  // The tracks are read in parts on several connections at once and the
  // tags and associations on one more, each part on a thread of its own;
  // the results are put together in rowid order, so they are those of one
  // plain read. Tracks read before are numbered first, so that the
  // associations take their content numbers as they are read.
  const std::size_t parts = dblib::scan_parts();
  association_parts_.resize(parts);
  const bool read_tracks = !tracks_read.has_value();
  if (tracks_read) {
    // The contents are numbered before the associations are read; the
    // paths go into their table while the associations are read.
    track_parts_ = std::move(*tracks_read);
    number_contents();
    for (AssociationPart& part : association_parts_) part.renumber = false;
  }
  TrackCollector collector;
  collector.start(parts);
  failed_ = rekordbox_common::read_library_concurrently(
      db,
      [&](dblib::Rekordbox6Database& tracks) {
        if (!read_tracks) {
          build_track_lookup();
          return;
        }
        tracks.for_each_content_in_parts(
            parts, [&](std::size_t part, const dblib::ContentView& row) { collector.add(part, row); });
      },
      [&](dblib::Rekordbox6Database& reader) { tag_rows_ = reader.get_my_tag(); },
      [&](dblib::Rekordbox6Database& reader) {
        // The tags are read by now: an association with a tag ID of no row
        // can never be asked for and is only counted.
        for (const dblib::DjmdMyTag& row : tag_rows_) library_.tag_ids.number(row.ID);
        reader.for_each_my_tag_song_in_parts(parts, [&](std::size_t part, const dblib::SongMyTagView& row) {
          if (row.deleted) return;
          AssociationPart& mine = association_parts_[part];
          ++mine.rows;
          if (!row.MyTagID) return;
          const std::optional<std::uint32_t> tag = library_.tag_ids.find(*row.MyTagID);
          if (!tag) return;
          std::uint32_t content = 0;
          if (!mine.renumber) {
            const auto known = library_.content_numbers.find(row.ContentID);
            // An ID of no track is numbered by the part (with the high bit
            // set) and by the library once the read is over.
            content = known != library_.content_numbers.end() ? known->second
                                                               : mine.contents.number(row.ContentID) | k_part_number;
          } else {
            content = mine.contents.number(row.ContentID);
          }
          mine.pairs.push_back(pair_key(content, *tag));
        });
      });
  if (read_tracks) track_parts_ = collector.take();
}

std::vector<TrackPart::FirstRow> LibraryRead::first_rows() const {
  std::vector<TrackPart::FirstRow> rows;
  std::size_t offset = 0;
  for (const TrackPart& part : track_parts_) {
    for (const TrackPart::FirstRow& row : part.first_rows) {
      if (offset + row.position < TrackPart::k_first_rows) {
        rows.push_back({offset + row.position, row.folder_path, row.normalised});
      }
    }
    offset += part.rows_read;
  }
  return rows;
}

void LibraryRead::finish_tracks() {
  if (failed_.tracks) std::rethrow_exception(failed_.tracks);
  if (tracks_finished_) return;
  number_contents();
  build_track_lookup();
}

void LibraryRead::number_contents() {
  std::size_t live = 0;
  for (const TrackPart& part : track_parts_) live += part.rows.size();
  library_.content_numbers.reserve(live);
  library_.content_ids.reserve(live);
  library_.text.reserve(track_parts_.size());
  row_numbers_.resize(track_parts_.size());
  for (std::size_t p = 0; p < track_parts_.size(); ++p) {
    TrackPart& part = track_parts_[p];
    // The block takes its final place before any view points into it.
    library_.text.push_back(std::move(part.text));
    const std::string& text = library_.text.back();
    row_numbers_[p].reserve(part.rows.size());
    for (const TrackPart::Row& row : part.rows) {
      const std::string_view id(text.data() + row.offset + row.path_length, row.id_length);
      row_numbers_[p].push_back(library_.content_number(id));
    }
  }
}

void LibraryRead::build_track_lookup() {
  tracks_finished_ = true;
  std::size_t live = 0;
  for (const TrackPart& part : track_parts_) live += part.rows.size();
  library_.track_lookup.reserve(live);
  for (std::size_t p = 0; p < track_parts_.size(); ++p) {
    TrackPart& part = track_parts_[p];
    const std::string& text = library_.text[p];
    auto composed = part.composed.begin();
    for (std::size_t r = 0; r < part.rows.size(); ++r) {
      const TrackPart::Row& row = part.rows[r];
      const std::string_view path(text.data() + row.offset, row.path_length);
      std::optional<std::string> form;
      if (composed != part.composed.end() && composed->first == r) form = std::move((composed++)->second);
      library_.equivalent_paths.add_row(path, std::move(form));
      library_.track_lookup.insert_or_assign(path, row_numbers_[p][r]);
    }
    part.rows = {};
    part.composed = {};
    row_numbers_[p] = {};
  }
}

void LibraryRead::finish_tags() {
  if (failed_.tags) std::rethrow_exception(failed_.tags);
  // ID → the first live row with that ID, for the parent look-up.
  text_map::ViewMap<const dblib::DjmdMyTag*> by_id;
  by_id.reserve(tag_rows_.size());
  for (const dblib::DjmdMyTag& row : tag_rows_) {
    library_.tag_ids.number(row.ID);
    if (!row.deleted) by_id.try_emplace(row.ID, &row);
  }
  for (const dblib::DjmdMyTag& row : tag_rows_) {
    // A tag row without a name cannot be named by the input.
    if (row.deleted || row.Attribute != 0 || !row.Name) continue;
    library_.tag_lookup.insert_or_assign(*row.Name, *library_.tag_ids.find(row.ID));
    if (!row.ParentID) continue;
    const auto parent = by_id.find(*row.ParentID);
    if (parent != by_id.end()) library_.tag_hierarchy.insert_or_assign(*row.Name, parent->second->Name);
  }
  tag_rows_ = {};
}

void LibraryRead::finish_associations() {
  if (failed_.associations) std::rethrow_exception(failed_.associations);
  // The parts' pairs in the library's content numbers, then sorted into
  // runs by content (a counting sort), each run sorted and without repeats.
  std::vector<std::uint32_t>& offsets = library_.association_offsets;
  std::vector<std::uint32_t>& tags = library_.association_tags;
  std::size_t pairs = 0;
  for (AssociationPart& part : association_parts_) {
    association_rows_ += part.rows;
    pairs += part.pairs.size();
    std::vector<std::uint32_t> renumbered(part.contents.size());
    for (std::uint32_t local = 0; local < renumbered.size(); ++local) {
      const std::string& id = part.contents.text(local);
      const auto known = library_.content_numbers.find(id);
      if (known != library_.content_numbers.end()) {
        renumbered[local] = known->second;
      } else {
        // A content ID that no live track with a path has: such pairs are
        // never asked for, but each counts as a distinct pair.
        renumbered[local] = library_.content_number(library_.other_content_ids.emplace_back(id));
      }
    }
    for (std::uint64_t& pair : part.pairs) {
      auto content = static_cast<std::uint32_t>(pair >> 32);
      if (part.renumber) {
        content = renumbered[content];
      } else if ((content & k_part_number) != 0) {
        content = renumbered[content & ~k_part_number];
      }
      pair = pair_key(content, static_cast<std::uint32_t>(pair & 0xffffffffU));
    }
    part.contents = TextNumbers();
  }
  const std::size_t contents = library_.content_ids.size();
  offsets.assign(contents + 1, 0);
  for (const AssociationPart& part : association_parts_) {
    for (const std::uint64_t pair : part.pairs) ++offsets[(pair >> 32) + 1];
  }
  for (std::size_t c = 0; c < contents; ++c) offsets[c + 1] += offsets[c];
  tags.resize(pairs);
  {
    std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (AssociationPart& part : association_parts_) {
      for (const std::uint64_t pair : part.pairs) tags[next[pair >> 32]++] = static_cast<std::uint32_t>(pair);
      part = AssociationPart();
    }
  }
  std::uint32_t kept = 0;
  for (std::size_t c = 0; c < contents; ++c) {
    const auto first = tags.begin() + offsets[c];
    const auto last = tags.begin() + offsets[c + 1];
    std::sort(first, last);
    const std::uint32_t start = kept;
    for (auto tag = first; tag != last; ++tag) {
      if (tag == first || *tag != *(tag - 1)) tags[kept++] = *tag;
    }
    offsets[c] = start;
  }
  offsets[contents] = kept;
  tags.resize(kept);
  tags.shrink_to_fit();
}

Classifier::Classifier(const Library& library, const track_list_input::TrackList& input)
    : library_(&library), input_(&input) {
  tag_of_name_.resize(input.tag_names.size(), k_no_tag);
  for (std::uint32_t name = 0; name < tag_of_name_.size(); ++name) {
    const auto found = library.tag_lookup.find(input.tag_names.text(name));
    if (found != library.tag_lookup.end()) tag_of_name_[name] = found->second;
  }
}

namespace {

using track_list_input::Entry;

void check_file_path(const Entry& entry, std::size_t index) {
  if (entry.file_path != Entry::Value::text) {
    throw std::runtime_error(fmt::format("'file_path' of track {} is not text", index));
  }
}

void check_tags(const Entry& entry, std::size_t index) {
  if (entry.tags == Entry::Value::not_array) {
    throw std::runtime_error(fmt::format("'tags' of track {} is not an array", index));
  }
  if (entry.tags == Entry::Value::non_text_name) {
    throw std::runtime_error(fmt::format("a tag name of track {} is not text", index));
  }
}

}  // namespace

void Classifier::prefetch(std::size_t index) const {
  if (index >= input_->entries.size()) return;
  const Entry& entry = input_->entries[index];
  if (!entry.usable() || entry.file_path != Entry::Value::text) return;
  std::string buffer;
  library_->track_lookup.prefetch(track_list_input::absolute_normal_path_into(input_->path(entry), buffer));
}

EntryDecision Classifier::entry(std::size_t index, CheckOrder order) const {
  // The commands classify the entries in input order: the look-up of an
  // entry a few places on is started now, so that its slot in the table of
  // a million paths is in the cache by the time it is asked for.
  prefetch(index + k_prefetch_distance);
  const Entry& entry = input_->entries[index];
  if (!entry.usable()) return {};
  if (order == CheckOrder::preview) check_tags(entry, index);
  check_file_path(entry, index);
  std::string buffer;
  const std::string_view path = track_list_input::absolute_normal_path_into(input_->path(entry), buffer);
  const auto [row, by_equivalence] =
      path_match::find_row(library_->track_lookup, library_->equivalent_paths, path);
  if (row == library_->track_lookup.end()) return {EntryDecision::Kind::not_found, 0, false};
  if (order == CheckOrder::sync) check_tags(entry, index);
  return {EntryDecision::Kind::found, row->second, by_equivalence};
}

TagDecision Classifier::tag(std::uint32_t content, std::uint32_t name) const {
  const std::uint32_t tag = tag_of_name_[name];
  if (tag == k_no_tag) return {};
  if (library_->associated(content, tag)) return {TagDecision::Kind::present, tag};
  return {TagDecision::Kind::to_add, tag};
}

std::optional<std::uint32_t> Classifier::library_tag(std::uint32_t name) const {
  const std::uint32_t tag = tag_of_name_[name];
  if (tag == k_no_tag) return std::nullopt;
  return tag;
}

}  // namespace tag_diff
