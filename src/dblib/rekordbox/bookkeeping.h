#pragma once

// The bookkeeping columns that rekordbox fills on every row it writes: a
// version-4 UUID, time stamps in its text form, and local update sequence
// numbers drawn from agentRegistry's localUpdateCount row.

#include "dblib/sql/connection.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dblib {

// A random version-4 UUID in canonical lower-case text (8-4-4-4-12).
std::string random_uuid();

// The order of a batch of UUIDs: as drawn, or ascending (sorted as bytes,
// which is the order of their text).
enum class UuidOrder { as_drawn, ascending };

// `count` of them, from one draw of random bytes, in the order asked.
std::vector<std::string> random_uuids(std::size_t count, UuidOrder order = UuidOrder::as_drawn);

// 16 bytes as two big-endian 64-bit numbers: keys that compare as the bytes
// do, in one or two integer comparisons.
using ByteOrderKey = std::pair<std::uint64_t, std::uint64_t>;
ByteOrderKey byte_order_key(const std::array<std::uint8_t, 16>& bytes);

// The same as bytes (version and variant bits set; uuid_v4_text gives the
// text): 16 bytes each where the texts take some 80.
std::vector<std::array<std::uint8_t, 16>> random_uuid_bytes(std::size_t count,
                                                            UuidOrder order = UuidOrder::as_drawn);

// The canonical text of a version-4 UUID made from the given bytes: the
// version and variant bits are set, the other 122 bits are taken as given.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);
// The same text in place, for callers that make millions of them.
using UuidText = std::array<char, 36>;
UuidText uuid_v4_chars(std::array<std::uint8_t, 16> bytes);

// rekordbox's time stamp text, UTC with milliseconds:
// "2025-01-30 20:50:14.823 +00:00".
std::string timestamp_text(std::chrono::system_clock::time_point time);
std::string timestamp_now();

// Hands out `count` (> 0) local update sequence numbers and returns the first;
// the others follow it. Must run inside the caller's write transaction: the
// counter is advanced in SQL, so no other writer can take the same numbers.
// A library without the localUpdateCount row gets one, stamped `now`, and
// numbering starts at 1.
std::int64_t reserve_local_usns(const Connection& db, std::int64_t count, std::string_view now);

}  // namespace dblib
