/*
 * Process-wide atomics carry a stop request from a signal handler to the loops that poll for it,
 * and tally the work done. request_stop only stores the signal number; the throw comes later, from
 * safe_point, on the thread that calls it. StopSignalsBlocked works through the thread's signal
 * mask, which new threads inherit.
 */
#include "dblib/base/interruption.h"

#include <array>
#include <atomic>

namespace dblib {
namespace {

// Written by a signal handler: only lock-free atomics may be.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_past_point_of_no_return{false};
std::array<std::atomic<std::uint64_t>, k_work_units> g_work{};

}  // namespace

void request_stop(int signal) noexcept {
  int none = 0;
  // The exchange succeeds only while the value is still 0: SIGINT followed by SIGTERM leaves
  // SIGINT recorded.
  g_stop_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

int stop_requested() noexcept { return g_stop_signal.load(std::memory_order_relaxed); }

void pass_point_of_no_return() noexcept { g_past_point_of_no_return.store(true); }

bool past_point_of_no_return() noexcept { return g_past_point_of_no_return.load(); }

void safe_point() {
  const int signal = stop_requested();
  if (signal != 0 && !past_point_of_no_return()) throw Interrupted{signal};
}

void work_done(WorkUnit unit, std::uint64_t count) {
  // Counted first, so a finished batch is in the total even when the safe point throws.
  count_work(unit, count);
  safe_point();
}

void count_work(WorkUnit unit, std::uint64_t count) noexcept {
  g_work[static_cast<std::size_t>(unit)].fetch_add(count, std::memory_order_relaxed);
}

std::uint64_t work_counted(WorkUnit unit) noexcept {
  return g_work[static_cast<std::size_t>(unit)].load(std::memory_order_relaxed);
}

StopSignalsBlocked::StopSignalsBlocked() noexcept {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_);
}

// Putting back the saved mask, rather than unblocking the three signals, keeps blocked what was
// blocked before, so guards can nest.
StopSignalsBlocked::~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace dblib
