#include "dblib/base/worker_pool.h"

#include "dblib/base/interruption.h"
#include "dblib/base/settings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace dblib {
namespace {

// More lanes than this do not pay: a batch of pages is a few hundred
// microseconds of work.
constexpr std::size_t k_max_lanes = 8;
// See scan_parts.
constexpr std::size_t k_most_scan_parts = 6;

// One call of run_parts. Workers hold it by shared_ptr, so a worker that
// wakes late only finds its parts all claimed.
struct Job {
  const std::function<void(std::size_t)>* part;
  std::size_t parts;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

// A child made by fork() has none of the workers: it runs every part itself.
std::atomic<bool> g_forked_child{false};

class WorkerPool {
 public:
  WorkerPool() {
    pthread_atfork(nullptr, nullptr, [] { g_forked_child.store(true); });
    const std::size_t lanes =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, k_max_lanes);
    const StopSignalsBlocked helpers_take_no_stop_signal;
    for (std::size_t i = 1; i < lanes; ++i) {
      std::thread([this] { work(); }).detach();
      ++workers_;
    }
  }

  std::size_t lanes() const { return workers_ + 1; }

  // What a caller does that finds the workers busy with another thread's job.
  enum class WhenBusy { do_own_parts, wait };

  void run(std::size_t parts, const std::function<void(std::size_t)>& part, WhenBusy when_busy) {
    if (parts <= 1 || workers_ == 0 || g_forked_child.load()) {
      for (std::size_t i = 0; i < parts; ++i) part(i);
      return;
    }
    // One job at a time: a caller that finds the workers busy with another
    // thread's job does its own parts itself rather than wait, unless it
    // asks to wait.
    std::unique_lock one_job(run_mutex_, std::defer_lock);
    if (when_busy == WhenBusy::wait) {
      one_job.lock();
    } else {
      one_job.try_lock();
    }
    if (!one_job.owns_lock()) {
      for (std::size_t i = 0; i < parts; ++i) part(i);
      return;
    }
    auto job = std::make_shared<Job>();
    job->part = &part;
    job->parts = parts;
    {
      std::lock_guard lock(mutex_);
      job_ = job;
    }
    wake_.notify_all();
    claim_and_run(*job);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job->done.load() == parts; });
    job_.reset();
  }

 private:
  void claim_and_run(Job& job) {
    for (;;) {
      const std::size_t index = job.next.fetch_add(1);
      if (index >= job.parts) return;
      (*job.part)(index);
      if (job.done.fetch_add(1) + 1 == job.parts) {
        std::lock_guard lock(mutex_);
        finished_.notify_one();
      }
    }
  }

  [[noreturn]] void work() {
    std::shared_ptr<Job> last;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return job_ != nullptr && job_ != last; });
        job = job_;
      }
      claim_and_run(*job);
      last = std::move(job);
    }
  }

  std::mutex run_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::shared_ptr<Job> job_;
  std::size_t workers_ = 0;  // detached threads; they wait until the process ends
};

// Never destroyed: its threads wait for work until the process ends.
WorkerPool& pool() {
  static WorkerPool* instance = new WorkerPool;
  return *instance;
}

}  // namespace

std::size_t worker_lanes() { return pool().lanes(); }

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  pool().run(parts, part, WorkerPool::WhenBusy::do_own_parts);
}

void run_parts_waiting(std::size_t parts, const std::function<void(std::size_t)>& part) {
  pool().run(parts, part, WorkerPool::WhenBusy::wait);
}

std::size_t scan_parts() {
  // Each part's thread steps SQLite and hands its page checks to the pool;
  // half the lanes keep both busy. Cores beyond the pool's workers each
  // take a part of their own, up to k_most_scan_parts: each part holds a
  // connection and its own share of the rows in growing buffers, which at a
  // million tracks cost some 10 MB of peak memory a part, while a fifth and
  // sixth part on 15 cores took a fifth off the time of each read. A test
  // setting fixes the number, so that tests can compare a read in parts
  // with a plain one on any machine.
  static const std::size_t parts = [] {
    if (const std::optional<std::size_t> wanted = settings().scan_parts) return *wanted;
    const std::size_t half = std::max<std::size_t>(1, worker_lanes() / 2);
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t spare = cores > worker_lanes() - 1 ? cores - (worker_lanes() - 1) : 1;
    return std::clamp(spare, half, std::max(half, k_most_scan_parts));
  }();
  return parts;
}

void run_concurrently(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::exception_ptr> failures(tasks.size());
  const auto run = [&](std::size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  try {
    const StopSignalsBlocked helpers_take_no_stop_signal;
    for (std::size_t i = 1; i < tasks.size(); ++i) threads.emplace_back(run, i);
  } catch (...) {
    // No thread to be had: what did not start runs here.
    for (std::size_t i = threads.size() + 1; i < tasks.size(); ++i) run(i);
  }
  if (!tasks.empty()) run(0);
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace dblib
