#include "rekordbox_auto_setup.h"

#include "dblib/base/interruption.h"
#include "exit_status.h"
#include "host_channel.h"
#include "rekordbox_common.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rekordbox_auto_setup {
namespace {

using dblib::DjmdMyTag;
using command_io::error_exit;
using command_io::progress;

constexpr std::string_view k_root = "root";
constexpr std::string_view k_count_sql = "SELECT COUNT(DISTINCT ContentID) FROM djmdSongMyTag";

struct Slot {
  int id;
  const char* category;  // the category name, also the slot's key in the results
  const char* input_key;
};

constexpr std::array<Slot, 3> k_slots = {{
    {1, "Genre", "genres"},
    {2, "Region", "regions"},
    {3, "Era", "eras"},
}};

// IDs and ParentIDs are compared as decimal text: a stored "1" is slot 1.
const DjmdMyTag* find_category_row(const std::vector<DjmdMyTag>& rows, int slot_id) {
  const std::string id = std::to_string(slot_id);
  for (const DjmdMyTag& row : rows) {
    if (!row.deleted && row.ID == id && row.ParentID == k_root) return &row;
  }
  return nullptr;
}

Json tags_in_slot(const std::vector<DjmdMyTag>& rows, int slot_id) {
  const std::string id = std::to_string(slot_id);
  Json names = Json::array();
  for (const DjmdMyTag& row : rows) {
    if (row.deleted || row.ParentID != id || row.Attribute != 0) continue;
    names.push_back(row.Name ? Json(*row.Name) : Json(nullptr));
  }
  return names;
}

// A row that holds the slot number as its ID without being the slot's
// category: a live row whose ParentID is not "root", or a deleted row of any
// kind. Staging the category would fail the commit on the primary key, so the
// slot is refused before anything of it is staged.
const DjmdMyTag* find_conflicting_row(const std::vector<DjmdMyTag>& rows, int slot_id) {
  const std::string id = std::to_string(slot_id);
  for (const DjmdMyTag& row : rows) {
    if (row.ID == id) return &row;
  }
  return nullptr;
}

std::string describe_row(const DjmdMyTag& row) {
  return fmt::format("{}My Tag row {} {} (ParentID {})", row.deleted ? "deleted " : "", row.ID,
                     row.Name ? "'" + *row.Name + "'" : std::string("without a name"),
                     row.ParentID ? "'" + *row.ParentID + "'" : std::string("null"));
}

std::string conflict_text(int slot_id, const DjmdMyTag& row) {
  return fmt::format("cannot create the category of slot {}: its ID is taken by {}", slot_id, describe_row(row));
}

// The conflicts that would stop the setup at any of the three slots, joined
// by "; ", or an empty text. Found before the first commit, so that a
// library that would stop at slot 3 is refused with nothing changed rather
// than after slots 1 and 2 were committed.
std::string conflicts_in_every_slot(dblib::Rekordbox6Database& db) {
  const std::vector<DjmdMyTag> rows = db.get_my_tag();
  std::string conflicts;
  for (const Slot& slot : k_slots) {
    if (find_category_row(rows, slot.id) != nullptr) continue;
    if (const DjmdMyTag* conflict = find_conflicting_row(rows, slot.id)) {
      if (!conflicts.empty()) conflicts += "; ";
      conflicts += conflict_text(slot.id, *conflict);
    }
  }
  return conflicts;
}

// The first four bytes of the name's MD5 digest, big-endian.
std::uint32_t first_candidate_id(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length < 4) {
    throw std::runtime_error("the MD5 digest could not be computed");
  }
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

// The names a slot holds (texts, and null for a row without a name), looked
// up rather than scanned: a slot of many tags and an input of many names
// cost their sum, not their product.
class SlotNames {
 public:
  explicit SlotNames(const Json& names) {
    texts_.reserve(names.size());
    for (const Json& name : names) {
      if (name.is_string()) {
        texts_.insert(name.get<std::string>());
      } else if (name.is_null()) {
        holds_null_ = true;
      }
    }
  }

  // Equality as JSON values: a text matches the same text, null matches null.
  bool contains(const Json& name) const {
    if (name.is_string()) return texts_.count(name.get_ref<const std::string&>()) != 0;
    return name.is_null() && holds_null_;
  }

 private:
  std::unordered_set<std::string> texts_;
  bool holds_null_ = false;
};

Json needs_confirmation_result(dblib::Rekordbox6Database& db, std::int64_t tagged_tracks) {
  Json existing_tags = Json::object();
  for (const Slot& slot : k_slots) {
    Json tags = get_existing_tags_in_slot(db, slot.id);
    if (tags.empty()) continue;
    const std::optional<std::string> name = get_category_name(db, slot.id);
    const std::string label = name && !name->empty() ? fmt::format("Slot {} ({})", slot.id, *name)
                                                     : fmt::format("Slot {}", slot.id);
    existing_tags[label] = std::move(tags);
  }
  Json result = Json::object();
  result["status"] = "needs_confirmation";
  result["tagged_tracks"] = tagged_tracks;
  result["message"] = fmt::format(
      "You have {} tagged tracks. We'll create Genre, Region, and Era in slots 1-3 and preserve your existing "
      "tags.",
      tagged_tracks);
  result["existing_tags"] = std::move(existing_tags);
  return result;
}

Json already_setup_result(std::int64_t tagged_tracks) {
  Json result = Json::object();
  result["status"] = "already_setup";
  result["tagged_tracks"] = tagged_tracks;
  result["message"] = "Categories are already set up correctly";
  Json exist = Json::object();
  for (const Slot& slot : k_slots) exist[slot.category] = true;
  result["categories_exist"] = std::move(exist);
  return result;
}

Json set_up(dblib::Rekordbox6Database& db, const Json& input, std::int64_t tagged_tracks) {
  if (const std::string conflicts = conflicts_in_every_slot(db); !conflicts.empty()) {
    throw std::runtime_error(conflicts);
  }
  progress("\n=== Setting up categories ===");
  Json preserved = Json::object();
  Json categories = Json::object();
  for (const Slot& slot : k_slots) {
    Json slot_result = create_or_update_category(db, slot.id, slot.category, input[slot.input_key]);
    dblib::work_done(dblib::WorkUnit::entries, 1);
    command_io::stop_point("slot");
    if (slot_result["preserved"].get<std::int64_t>() > 0) preserved[slot.category] = slot_result["preserved_tags"];
    categories[slot.category] = std::move(slot_result);
  }
  progress("\n=== Setup complete ===");
  Json result = Json::object();
  result["status"] = "ready";
  result["tagged_tracks"] = tagged_tracks;
  result["action_taken"] = "created_categories";
  result["existing_tags_preserved"] = std::move(preserved);
  result["categories"] = std::move(categories);
  return result;
}

// Everything after the gate; any failure leaves through an exception.
Json run(dblib::Rekordbox6Database& db, const Json& input) {
  const std::int64_t tagged_tracks = count_tagged_tracks(db);
  progress(fmt::format("Found {} tracks with tags", tagged_tracks));

  bool set_up_already = true;
  for (const Slot& slot : k_slots) {
    if (get_category_name(db, slot.id) != slot.category) set_up_already = false;
  }
  bool any_names = false;
  for (const Slot& slot : k_slots) {
    if (!input[slot.input_key].empty()) any_names = true;
  }
  if (set_up_already && !any_names) return already_setup_result(tagged_tracks);
  if (tagged_tracks >= TAGGED_TRACKS_THRESHOLD && !json_text::truth_value(input["confirm"])) {
    return needs_confirmation_result(db, tagged_tracks);
  }
  return set_up(db, input, tagged_tracks);
}

}  // namespace

std::optional<std::string> get_category_name(dblib::Rekordbox6Database& db, int slot_id) {
  const std::vector<DjmdMyTag> rows = db.get_my_tag();
  const DjmdMyTag* category = find_category_row(rows, slot_id);
  if (category == nullptr) return std::nullopt;
  return category->Name;
}

Json get_existing_tags_in_slot(dblib::Rekordbox6Database& db, int slot_id) {
  return tags_in_slot(db.get_my_tag(), slot_id);
}

Json create_or_update_category(dblib::Rekordbox6Database& db, int slot_id, const std::string& category_name,
                               const Json& tag_names) {
  const std::vector<DjmdMyTag> rows = db.get_my_tag();
  const Json existing = tags_in_slot(rows, slot_id);
  const std::string slot_text = std::to_string(slot_id);

  // Every row's ID is taken, deleted rows included: they keep their place in
  // the primary key.
  std::unordered_set<std::string> taken;
  taken.reserve(rows.size() + tag_names.size() + 1);
  for (const DjmdMyTag& row : rows) taken.insert(row.ID);

  if (const DjmdMyTag* category = find_category_row(rows, slot_id)) {
    if (category->Name != category_name) {
      progress(fmt::format("  Renaming category '{}' \u2192 '{}' in slot {}", category->Name.value_or(""),
                           category_name, slot_id));
      db.session().set_name(*category, category_name);
    } else {
      progress(fmt::format("  Using existing category '{}' in slot {}", category_name, slot_id));
    }
  } else {
    if (const DjmdMyTag* conflict = find_conflicting_row(rows, slot_id)) {
      throw std::runtime_error(conflict_text(slot_id, *conflict));
    }
    progress(fmt::format("  Creating category '{}' in slot {}", category_name, slot_id));
    db.session().add(DjmdMyTag{slot_text, category_name, std::string(k_root), slot_id, 1, false});
    taken.insert(slot_text);
  }
  rekordbox_common::commit_changes(db, "the My Tag categories were set up");

  const auto existing_count = static_cast<std::int64_t>(existing.size());
  const SlotNames existing_names(existing);
  std::unordered_set<std::string> staged_names;
  std::int64_t created = 0;
  std::int64_t seq = existing_count;
  for (const Json& name : tag_names) {
    ++seq;
    if (existing_names.contains(name)) continue;
    if (!name.is_string()) {
      throw std::runtime_error(fmt::format("tag name {} for slot {} is not text", json_text::dump_compact(name),
                                           slot_id));
    }
    const std::string& text = name.get_ref<const std::string&>();
    if (!staged_names.insert(text).second) continue;
    std::uint32_t candidate = first_candidate_id(text);
    while (taken.count(std::to_string(candidate)) != 0) ++candidate;  // wraps to 0 after 4294967295
    std::string id = std::to_string(candidate);
    taken.insert(id);
    db.session().add(DjmdMyTag{std::move(id), text, slot_text, seq, 0, false});
    ++created;
  }
  rekordbox_common::commit_changes(db, "the My Tag categories were set up");

  Json result = Json::object();
  result["slot"] = slot_id;
  result["created"] = created;
  result["preserved"] = existing_count;
  result["preserved_tags"] = existing;
  return result;
}

Json read_input() {
  json_text::ReadResult read = json_text::read_json_stdin();
  if (!read.ok()) command_io::input_failure_exit(command_io::failure_of_reading(read.failure()));
  Json input = std::move(read).value();
  if (!input.is_object()) error_exit("INVALID_INPUT", "Input must be a JSON object", exit_status::k_invalid_input);
  for (const Slot& slot : k_slots) {
    const auto member = input.find(slot.input_key);
    if (member == input.end() || !member->is_array()) {
      error_exit("INVALID_INPUT", fmt::format("Input must contain '{}' array", slot.input_key),
                 exit_status::k_invalid_input);
    }
  }
  if (!input.contains("confirm")) input["confirm"] = false;
  return input;
}

std::int64_t count_tagged_tracks(dblib::Rekordbox6Database& db) {
  try {
    return db.session().execute(k_count_sql).scalar().value_or(0);
  } catch (const std::exception& e) {
    progress(std::string("Warning: Could not count tagged tracks: ") + e.what());
    return 0;
  }
}

void main() {
  host_channel::begin("auto_setup", {{"input", dblib::WorkUnit::bytes},
                                     {"check", dblib::WorkUnit::pages},
                                     {"backup", dblib::WorkUnit::bytes},
                                     {"backup_check", dblib::WorkUnit::pages},
                                     {"setup", dblib::WorkUnit::entries}});
  Json input;
  {
    host_channel::stage("input", dblib::WorkUnit::bytes, host_channel::input_size());
    const host_channel::StopsAtOnce at_once(host_channel::StopsAtOnce::Say::cancelled_object);
    input = read_input();
  }
  command_io::stage_boundary("input");
  auto gate = rekordbox_common::get_rekordbox_db(/*read_only=*/false);
  host_channel::stage("setup", dblib::WorkUnit::entries, k_slots.size());
  Json result;
  try {
    result = run(gate.db, input);
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    // A failing rollback is not ours to word: it reaches the dispatcher.
    gate.db.rollback();
    error_exit("AUTO_SETUP_ERROR", "Auto setup failed: " + reason, exit_status::k_insert_error);
  }
  command_io::success_response(result);
  command_io::exit_success();
}

}  // namespace rekordbox_auto_setup
