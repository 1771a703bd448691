#pragma once

// A few threads for work that splits into independent parts, such as
// checking and decrypting a run of pages. The process has one pool; it starts
// on first use.

#include <cstddef>
#include <functional>
#include <vector>

namespace dblib {

// How many parts run_parts may run at the same time (the caller's thread
// included); at least 1.
std::size_t worker_lanes();

// Calls part(index) for every index in [0, parts) and returns when all calls
// have returned. Each index runs once, on the caller's thread or a worker;
// parts must not exceed worker_lanes(). `part` must not throw. Several
// threads may call it at once: a call that finds the workers busy runs its
// parts on its own thread.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

// run_parts(), except that a call that finds the workers busy waits until
// they are free rather than run its parts on its own thread: for one long
// job beside short ones from other threads (a check of every page of a file
// beside the codec's read-ahead), which would otherwise run on one thread
// whenever it starts during a short one. Never call it from within a part.
void run_parts_waiting(std::size_t parts, const std::function<void(std::size_t)>& part);

// How many parts a whole-table read is split into to run at the same time
// (see Rekordbox6Database::for_each_content_in_parts).
std::size_t scan_parts();

// Runs every task at the same time, the first on the caller's thread and
// each other one on a thread of its own (not the pool's: a task may use
// run_parts), and returns when all have returned. The failure of the
// earliest task that failed is then thrown.
void run_concurrently(const std::vector<std::function<void()>>& tasks);

}  // namespace dblib
