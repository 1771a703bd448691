#pragma once

// What kind of build the tests run in. A sanitized build's processes
// (AddressSanitizer or ThreadSanitizer) are several times slower and its
// resident-set figures mean nothing, so tests that run many processes or
// measure memory scale themselves by this.

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif
#else
inline constexpr bool k_sanitized = false;
#endif

// ThreadSanitizer alone: it runs a signal's handler late, at a point of its
// own, and cannot start threads in the child of a threaded fork.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool k_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool k_thread_sanitizer = true;
#else
inline constexpr bool k_thread_sanitizer = false;
#endif
#else
inline constexpr bool k_thread_sanitizer = false;
#endif

}  // namespace test_support
