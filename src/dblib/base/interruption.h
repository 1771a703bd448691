#pragma once

// A run's request to stop, made by a signal, and the safe points at which
// the long loops answer it; the same loops count their work, so that a host
// can be told how far a stage has come.
//
// A stop is honoured only before the run's point of no return (its first
// commit, or for a restore the replacement of the live files): from there on
// the run finishes, so that no library is left half changed.

#include <signal.h>

#include <cstdint>

namespace dblib {

// Thrown at a safe point when a stop has been requested and the point of no
// return is not yet passed. Not derived from std::exception on purpose: the
// failure handlers that turn an ordinary failure into an error (a check's
// "invalid", a command's code word) let it pass, and only the dispatcher
// catches it, after every destructor on the way (open handles, temporary
// files) has run.
struct Interrupted {
  int signal;
};

// Records the request; the first signal counts. Async-signal-safe.
void request_stop(int signal) noexcept;
// The signal that asked the run to stop, 0 when none did.
int stop_requested() noexcept;

// From this call on, safe points no longer throw.
void pass_point_of_no_return() noexcept;
bool past_point_of_no_return() noexcept;

// Throws Interrupted when a stop is requested before the point of no return.
void safe_point();

// What the counters count.
enum class WorkUnit { rows, pages, bytes, entries };
inline constexpr int k_work_units = 4;

// Adds `count` to the unit's counter, then a safe point. Cheap enough for a
// loop that calls it every few hundred items, from any thread.
void work_done(WorkUnit unit, std::uint64_t count);
// Adds `count` to the unit's counter, without a safe point: for work that
// must never stop midway (the pages a commit writes), and for readers that
// have none.
void count_work(WorkUnit unit, std::uint64_t count) noexcept;
// The unit's counter: all work of that unit done since the process started.
std::uint64_t work_counted(WorkUnit unit) noexcept;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while it lives;
// every thread the tool starts is started under one, and inherits the block.
// The stop signals are then always taken by the thread that runs the
// command, the moment it runs again (after a stop point's SIGSTOP, say),
// never by a helper thread that the scheduler may run only after the
// command's thread has gone on past its next safe point.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() noexcept;
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace dblib
