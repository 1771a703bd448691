#pragma once

// A local time zone fixed for a test, so that local days and times do not
// depend on the machine's.

#include <optional>
#include <string>

namespace test_support {

// An hour east of UTC, with summer time: local days are not UTC's.
inline constexpr const char* k_zone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Fixes TZ for the test's lifetime and puts the old value back.
class FixedTimeZone {
 public:
  FixedTimeZone();
  ~FixedTimeZone();
  FixedTimeZone(const FixedTimeZone&) = delete;
  FixedTimeZone& operator=(const FixedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace test_support
