/*
 * Converts the file stamps of a library and its backup copy to and from a sidecar's JSON, and
 * compares two sets of library stamps. Writing and reading share one pair of per-stamp helpers, so
 * keys and units must change on both sides together. Reading is all or nothing: one missing or
 * malformed entry yields no state. The comparison covers the library's files, not the copy.
 */
#include "backup_source_state.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <utility>

namespace rekordbox_backup {

using json_text::Json;

namespace {

// A file's stamp as a sidecar records it; null for a file that is absent.
Json stamp_json(const std::optional<library_files::FileStamp>& stamp) {
  if (!stamp) return nullptr;
  Json json = Json::object();
  json["device"] = static_cast<std::uint64_t>(stamp->device);
  json["inode"] = static_cast<std::uint64_t>(stamp->inode);
  json["size"] = static_cast<std::int64_t>(stamp->size);
  // The cast comes before the multiplication, so the product is computed in 64 bits even where
  // time_t is narrower.
  json["modified_ns"] = static_cast<std::int64_t>(stamp->modified.tv_sec) * 1'000'000'000 + stamp->modified.tv_nsec;
  return json;
}

// The stamp that stamp_json() wrote: an absent file as an empty stamp;
// nothing when the value is not one that stamp_json() writes.
std::optional<std::optional<library_files::FileStamp>> stamp_from_json(const Json& json) {
  using Stamp = std::optional<library_files::FileStamp>;
  if (json.is_null()) return Stamp{};
  if (!json.is_object()) return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<Json> {
    const auto it = json.find(key);
    // A floating-point value is refused even when whole, such as 1.0.
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return *it;
  };
  const auto device = number("device");
  const auto inode = number("inode");
  const auto size = number("size");
  const auto modified = number("modified_ns");
  if (!device || !inode || !size || !modified) return std::nullopt;
  const auto ns = modified->get<std::int64_t>();
  constexpr std::int64_t k_second = 1'000'000'000;
  // Rounds toward minus infinity to keep tv_nsec within 0 to 999,999,999: ns = -1 gives second -1
  // and 999,999,999 ns, where plain division would give second 0 and -1 ns.
  const std::int64_t seconds = ns >= 0 ? ns / k_second : -((-ns + k_second - 1) / k_second);
  library_files::FileStamp stamp;
  stamp.device = static_cast<dev_t>(device->get<std::uint64_t>());
  stamp.inode = static_cast<ino_t>(inode->get<std::uint64_t>());
  stamp.size = static_cast<off_t>(size->get<std::int64_t>());
  stamp.modified.tv_sec = static_cast<std::time_t>(seconds);
  stamp.modified.tv_nsec = static_cast<long>(ns - seconds * k_second);
  return Stamp{stamp};
}

}  // namespace

Json source_state_json(const SourceState& state) {
  Json json = Json::object();
  json["database"] = stamp_json(state.library.database);
  json["wal"] = stamp_json(state.library.wal);
  json["journal"] = stamp_json(state.library.journal);
  json["copy"] = stamp_json(state.copy);
  return json;
}

std::optional<SourceState> source_state_from(const Json& sidecar) {
  if (!sidecar.is_object()) return std::nullopt;
  const auto it = sidecar.find(k_source_state_member);
  if (it == sidecar.end() || !it->is_object()) return std::nullopt;
  SourceState state;
  for (auto [key, stamp] : {std::pair{"database", &state.library.database}, {"wal", &state.library.wal},
                            {"journal", &state.library.journal}, {"copy", &state.copy}}) {
    const auto member = it->find(key);
    // A missing key rejects the record, while a null value means the file was absent.
    if (member == it->end()) return std::nullopt;
    auto read = stamp_from_json(*member);
    if (!read) return std::nullopt;
    *stamp = *read;
  }
  // Two absent databases would compare equal in same_library_state(), so a record without one is
  // refused here.
  if (!state.library.database) return std::nullopt;
  return state;
}

bool same_library_state(const library_files::FilesState& then, const library_files::FilesState& now) {
  const auto empty = [](const std::optional<library_files::FileStamp>& wal) { return !wal || wal->size == 0; };
  // A WAL absent then and zero bytes now matches; one that grew from 0 to 4096 bytes does not. The
  // journal gets no such allowance.
  return then.database == now.database && then.journal == now.journal &&
         (then.wal == now.wal || (empty(then.wal) && empty(now.wal)));
}

}  // namespace rekordbox_backup
