/*
 * Makes the values that new or changed rows carry: random version 4 UUIDs, UTC timestamps as text,
 * and runs of consecutive update numbers. Random bytes get their version and variant bits first
 * and become hex text after that, one at a time or as a batch from a single draw. The update
 * counter lives in a row of agentRegistry, so its state is in the database and not in this
 * process.
 */
#include "dblib/bookkeeping.h"

#include "dblib/page_cipher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace dblib {
namespace {

// Fixes 6 of the 128 bits and leaves the rest random: 0xff becomes 0x4f in byte 6 and 0xbf in byte
// 8. A second pass changes nothing, so uuid_v4_text can take bytes that random_uuid_bytes has
// already prepared.
std::array<std::uint8_t, 16> uuid_v4_bytes(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

}  // namespace

std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  return uuid_v4_text(bytes);
}

std::vector<std::string> random_uuids(std::size_t count, bool ascending) {
  std::vector<std::string> uuids;
  uuids.reserve(count);
  for (const auto& one : random_uuid_bytes(count, ascending)) uuids.push_back(uuid_v4_text(one));
  return uuids;
}

std::vector<std::array<std::uint8_t, 16>> random_uuid_bytes(std::size_t count, bool ascending) {
  // One call to the random source for all: each call costs a system call
  // or two, which for hundreds of thousands of rows is most of the time.
  std::vector<std::uint8_t> drawn(count * 16);
  if (count > 0) random_bytes(drawn.data(), drawn.size());
  std::vector<std::array<std::uint8_t, 16>> bytes(count);
  for (std::size_t i = 0; i < count; ++i) std::memcpy(bytes[i].data(), drawn.data() + i * 16, 16);
  drawn = {};
  // The text is the bytes in hex, so ordering the bytes (with the version
  // and variant bits in place) orders the text.
  for (auto& one : bytes) one = uuid_v4_bytes(one);
  if (ascending) {
    // Compared as two big-endian 64-bit numbers, which is their byte order.
    const auto key = [](const std::array<std::uint8_t, 16>& one) {
      std::uint64_t high = 0;
      std::uint64_t low = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        // The earliest byte ends up most significant: 0x01 then 0x02 gives 0x0102. The pair then
        // compares the first eight bytes before the last eight.
        high = high << 8 | one[i];
        low = low << 8 | one[i + 8];
      }
      return std::pair{high, low};
    };
    std::sort(bytes.begin(), bytes.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  }
  return bytes;
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
  bytes = uuid_v4_bytes(bytes);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes group the digits 8-4-4-4-12; 32 digits and 4 dashes make the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(k_hex[bytes[i] >> 4]);
    text.push_back(k_hex[bytes[i] & 0x0f]);
  }
  return text;
}

std::string timestamp_text(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  auto seconds = since_epoch / 1000;
  auto millis = since_epoch % 1000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. At -1
  // ms, seconds is 0 and millis -1; this turns them into -1 and 999, which prints as 23:59:59.999
  // of the day before.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const auto as_time_t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&as_time_t, &utc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} +00:00", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string timestamp_now() { return timestamp_text(std::chrono::system_clock::now()); }

// Returns the first number of the reserved block. With int_1 at 10 and a count of 3, the row moves
// to 13 and the result is 11, so the caller owns 11 to 13.
std::int64_t reserve_local_usns(const Connection& db, std::int64_t count, std::string_view now) {
  constexpr std::string_view k_registry_id = "localUpdateCount";
  Statement advance(db,
                    "UPDATE agentRegistry SET int_1 = COALESCE(int_1, 0) + ?1, updated_at = ?2 "
                    "WHERE registry_id = ?3 RETURNING int_1");
  advance.bind(1, count).bind(2, now).bind(3, k_registry_id);
  if (advance.step()) {
    const std::int64_t last = advance.column_int64(0);
    advance.run();
    return last - count + 1;
  }
  advance.reset();
  // No row came back, so the counter does not exist yet. It starts at count, the last number
  // handed out, which makes the block 1 to count and lets the next call continue after it.
  Statement insert(db,
                   "INSERT INTO agentRegistry (registry_id, int_1, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?3)");
  insert.bind(1, k_registry_id).bind(2, count).bind(3, now);
  insert.run();
  return 1;
}

}  // namespace dblib
