#pragma once

// A few threads for work that splits into independent parts, such as
// checking and decrypting a run of pages. The process has one pool; it starts
// on first use.

#include <cstddef>
#include <functional>

namespace dblib {

// How many parts run_parts may run at the same time (the caller's thread
// included); at least 1.
std::size_t worker_lanes();

// Calls part(index) for every index in [0, parts) and returns when all calls
// have returned. Each index runs once, on the caller's thread or a worker;
// parts must not exceed worker_lanes(). `part` must not throw.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

}  // namespace dblib
