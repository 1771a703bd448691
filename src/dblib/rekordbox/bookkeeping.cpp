#include "dblib/rekordbox/bookkeeping.h"

#include "dblib/codec/page_cipher.h"
#include "dblib/sql/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace dblib {
namespace {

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

std::vector<std::string> random_uuids(std::size_t count, UuidOrder order) {
  std::vector<std::string> uuids;
  uuids.reserve(count);
  for (const auto& one : random_uuid_bytes(count, order)) uuids.push_back(uuid_v4_text(one));
  return uuids;
}

ByteOrderKey byte_order_key(const std::array<std::uint8_t, 16>& bytes) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t b = 0; b < 8; ++b) {
    high = high << 8 | bytes[b];
    low = low << 8 | bytes[b + 8];
  }
  return {high, low};
}

std::vector<std::array<std::uint8_t, 16>> random_uuid_bytes(std::size_t count, UuidOrder order) {
  // One call to the random source for all: each call costs a system call
  // or two, which for hundreds of thousands of rows is most of the time.
  std::vector<std::uint8_t> drawn(count * 16);
  if (count > 0) random_bytes(drawn.data(), drawn.size());
  const auto uuid_at = [&](std::size_t i) {
    std::array<std::uint8_t, 16> one{};
    std::memcpy(one.data(), drawn.data() + i * 16, 16);
    return uuid_v4_bytes(one);
  };
  if (order == UuidOrder::as_drawn) {
    std::vector<std::array<std::uint8_t, 16>> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = uuid_at(i);
    return bytes;
  }
  // The text is the bytes in hex, so ordering the bytes (with the version
  // and variant bits in place) orders the text: first into buckets by their
  // first 16 bits (a counting sort), then each bucket on its own. The bytes
  // are random, so the buckets are small; two million UUIDs take half the
  // time of one sort of them all. At most two of the three arrays are held
  // at once.
  std::vector<ByteOrderKey> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = byte_order_key(uuid_at(i));
  drawn = {};
  constexpr std::size_t k_buckets = std::size_t{1} << 16;
  const auto bucket_of = [](const ByteOrderKey& key) { return static_cast<std::size_t>(key.first >> 48); };
  std::vector<std::size_t> start(k_buckets + 1, 0);
  for (const ByteOrderKey& key : keys) ++start[bucket_of(key) + 1];
  for (std::size_t b = 0; b < k_buckets; ++b) start[b + 1] += start[b];
  std::vector<ByteOrderKey> sorted(count);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const ByteOrderKey& key : keys) sorted[next[bucket_of(key)]++] = key;
  }
  keys = {};
  for (std::size_t b = 0; b < k_buckets; ++b) {
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[b]),
              sorted.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
  }
  std::vector<std::array<std::uint8_t, 16>> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[i][b] = static_cast<std::uint8_t>(sorted[i].first >> (56 - 8 * b));
      bytes[i][b + 8] = static_cast<std::uint8_t>(sorted[i].second >> (56 - 8 * b));
    }
  }
  return bytes;
}

UuidText uuid_v4_chars(std::array<std::uint8_t, 16> bytes) {
  bytes = uuid_v4_bytes(bytes);
  static constexpr char k_hex[] = "0123456789abcdef";
  UuidText text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = k_hex[bytes[i] >> 4];
    text[at++] = k_hex[bytes[i] & 0x0f];
  }
  return text;
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
  const UuidText text = uuid_v4_chars(bytes);
  return {text.data(), text.size()};
}

std::string timestamp_text(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  auto seconds = since_epoch / 1000;
  auto millis = since_epoch % 1000;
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
  Statement insert(db,
                   "INSERT INTO agentRegistry (registry_id, int_1, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?3)");
  insert.bind(1, k_registry_id).bind(2, count).bind(3, now);
  insert.run();
  return 1;
}

}  // namespace dblib
