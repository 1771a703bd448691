// The worker threads shared by the codec's read-ahead and the check of
// every page: a long job that starts while another thread's job holds the
// workers waits for them instead of running on one thread.

#include "dblib/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each part waits (up to `patience`) until every part of its job has
// started: true when they all ran at the same time, on threads of their own.
class Together {
 public:
  Together(std::size_t parts, std::chrono::milliseconds patience) : parts_(parts), patience_(patience) {}
  bool arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, patience_, [&] { return arrived_ == parts_; });
  }

 private:
  std::size_t parts_;
  std::chrono::milliseconds patience_;
  std::size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_;
};

TEST(WorkerPool, AWaitingCallRunsOnTheWorkersOnceAnotherThreadsJobEnds) {
  const std::size_t lanes = dblib::worker_lanes();
  if (lanes < 2) GTEST_SKIP() << "one lane: every job runs on its caller's thread";

  // Another thread's job holds the workers until it is released.
  std::atomic<std::size_t> holding{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    dblib::run_parts(lanes, [&](std::size_t) {
      ++holding;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (holding < lanes) std::this_thread::sleep_for(1ms);

  // Started meanwhile: run_parts does its parts on its own thread, one after
  // the other; run_parts_waiting waits and runs them side by side.
  std::atomic<bool> inline_parts_together{true};
  {
    Together inline_job(2, 50ms);
    dblib::run_parts(2, [&](std::size_t) {
      if (!inline_job.arrive()) inline_parts_together = false;
    });
  }
  EXPECT_FALSE(inline_parts_together) << "the parts ran side by side although the workers were busy";

  std::atomic<bool> waited{false};
  std::atomic<std::size_t> together{0};
  std::thread waiting([&] {
    Together job(lanes, 5000ms);
    dblib::run_parts_waiting(lanes, [&](std::size_t) {
      if (!release) return;
      waited = true;
      if (job.arrive()) ++together;
    });
  });
  std::this_thread::sleep_for(100ms);
  release = true;
  waiting.join();
  other.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(together, lanes);
}

}  // namespace
