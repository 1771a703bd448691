/*
 * Points TZ at k_zone while an object lives, then restores the old value, or unsets TZ if there
 * was none.
 */
#include "support/fixed_time_zone.h"

#include <cstdlib>
#include <ctime>

namespace test_support {

FixedTimeZone::FixedTimeZone() {
  // Copied before setenv, which may invalidate the string getenv returned.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  ::setenv("TZ", k_zone, 1);
  ::tzset();
}

FixedTimeZone::~FixedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace test_support
