#include "host_channel.h"

#include "dblib/base/crash_hook.h"
#include "dblib/base/interruption.h"
#include "dblib/base/settings.h"
#include "json_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace host_channel {
namespace {

using Clock = std::chrono::steady_clock;
using json_text::Json;

constexpr std::array<int, 3> k_stop_signals = {SIGINT, SIGTERM, SIGHUP};
// A tick when nothing else was written for this long: twice as often as the
// protocol promises a line, and no more than four lines a second of ticks,
// so that a host that reads slowly falls behind by little.
constexpr auto k_tick = std::chrono::milliseconds(250);

// What the handler writes when a stop ends the run at once, made before any
// handler is installed and never changed after: a handler may only read it.
std::array<std::string, k_stop_signals.size()> g_cancelled_lines;
const std::string k_restore_cancelled_line = "\nRestore cancelled\n";
// 0: stop at safe points; else the StopsAtOnce::Say + 1 in force.
std::atomic<int> g_at_once{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::size_t signal_slot(int signal) {
  for (std::size_t i = 0; i < k_stop_signals.size(); ++i) {
    if (k_stop_signals[i] == signal) return i;
  }
  return 0;
}

[[noreturn]] void stop_now(int say, int signal) {
  if (say == static_cast<int>(StopsAtOnce::Say::cancelled_object) + 1) {
    const std::string& line = g_cancelled_lines[signal_slot(signal)];
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } else {
    (void)!::write(STDOUT_FILENO, k_restore_cancelled_line.data(), k_restore_cancelled_line.size());
  }
  ::_exit(128 + signal);
}

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  dblib::request_stop(signal);
  if (const int say = g_at_once.load(); say != 0) stop_now(say, signal);
  errno = saved;
}

// A descriptor the host closed is held by /dev/null opened the other way
// round, so that every transfer on it fails as on a closed one.
void hold_closed_stream(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
  if (held >= 0 && held != fd) {
    ::dup2(held, fd);
    ::close(held);
  }
}

// The JSON lines of standard error. One thread writes them all, so that a
// host that reads slowly blocks that thread and never the run; the run only
// queues. Ticks are made by the writer itself from the stage's counters.
class Reporter {
 public:
  void start(std::string first_line) {
    started_at_ = Clock::now();
    last_line_ = started_at_;
    write_all(STDERR_FILENO, first_line);
    try {
      const dblib::StopSignalsBlocked helpers_take_no_stop_signal;
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: lines are written as they come, without ticks.
    }
  }

  // `last`: the error object, after which no tick comes, however long the
  // run takes to end (an unwinding that waits for a key being derived).
  void emit(std::string line, bool last = false) {
    if (!thread_.joinable()) {
      write_all(STDERR_FILENO, line);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(line));
      if (last) ticking_ = false;
    }
    wake_.notify_one();
  }

  // `base`: the unit's counter when the stage began (now when not given).
  void stage(std::string name, dblib::WorkUnit unit, std::optional<std::uint64_t> total,
             std::optional<std::string> growing_file, std::optional<std::uint64_t> base = std::nullopt) {
    Json line = Json::object();
    line["type"] = "stage";
    line["stage"] = name;
    line["unit"] = std::string(unit_name(unit));
    line["total"] = total ? Json(*total) : Json(nullptr);
    {
      const std::lock_guard lock(mutex_);
      stage_ = Stage{std::move(name), unit, base.value_or(dblib::work_counted(unit)), total, std::move(growing_file)};
    }
    emit(json_text::dump_compact(line) + "\n");
  }

  void finish() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  struct Stage {
    std::string name;
    dblib::WorkUnit unit;
    std::uint64_t base;
    std::optional<std::uint64_t> total;
    std::optional<std::string> growing_file;
  };

  // Called with the lock held.
  std::string tick_line() const {
    Json line = Json::object();
    line["type"] = "progress";
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_at_).count();
    if (stage_) {
      std::uint64_t done = dblib::work_counted(stage_->unit) - stage_->base;
      // A byte copy counts what it writes; a clone writes nothing and is
      // whole at once, which the file's size shows.
      if (struct stat st {}; stage_->growing_file && ::stat(stage_->growing_file->c_str(), &st) == 0) {
        done = std::max(done, static_cast<std::uint64_t>(st.st_size));
      }
      if (stage_->total && done > *stage_->total) done = *stage_->total;
      line["stage"] = stage_->name;
      line["unit"] = std::string(unit_name(stage_->unit));
      line["done"] = done;
      line["total"] = stage_->total ? Json(*stage_->total) : Json(nullptr);
    } else {
      line["stage"] = nullptr;
    }
    line["elapsed"] = static_cast<double>(static_cast<std::int64_t>(elapsed * 1000)) / 1000.0;
    return json_text::dump_compact(line) + "\n";
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto woken = [&] { return stopping_ || !pending_.empty(); };
      if (ticking_) {
        wake_.wait_until(lock, last_line_ + k_tick, woken);
      } else {
        wake_.wait(lock, woken);
      }
      std::deque<std::string> lines;
      lines.swap(pending_);
      const bool tick = lines.empty() && !stopping_ && ticking_ && Clock::now() >= last_line_ + k_tick;
      if (tick) lines.push_back(tick_line());
      const bool last = stopping_;
      lock.unlock();
      for (const std::string& line : lines) write_all(STDERR_FILENO, line);
      lock.lock();
      if (!lines.empty()) last_line_ = Clock::now();
      if (last && pending_.empty()) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> pending_;
  std::optional<Stage> stage_;
  bool stopping_ = false;
  bool ticking_ = true;
  Clock::time_point started_at_;
  Clock::time_point last_line_;
  std::thread thread_;
};

Reporter& reporter() {
  static Reporter instance;
  return instance;
}

std::string message_line(std::string_view text) {
  Json line = Json::object();
  line["type"] = "message";
  line["text"] = std::string(text);
  return json_text::dump_compact(line) + "\n";
}

// At the process's end, when the reporter may be gone: written directly.
void report_changes() {
  const std::string text = "[crash hook] changes: " + std::to_string(dblib::changes_made());
  write_all(STDERR_FILENO, json_mode() ? message_line(text) : text + "\n");
}

bool g_begun = false;

// What a hold keeps, in the order it came: a line as it would have been
// written, or a stage event with the counter its stage counts from.
struct HeldLine {
  enum class Kind { text, json, last_json, stage };
  Kind kind;
  std::string text;  // the line; for a stage, its name
  dblib::WorkUnit unit = dblib::WorkUnit::entries;
  std::uint64_t base = 0;
  std::optional<std::uint64_t> total = std::nullopt;
  std::optional<std::string> growing_file = std::nullopt;
};

std::atomic<bool> g_holding{false};
std::mutex g_hold_mutex;  // guards g_held, and the end of a hold
std::vector<HeldLine> g_held;
thread_local bool t_passes_hold = false;

void write_line(HeldLine line) {
  switch (line.kind) {
    case HeldLine::Kind::text: std::cerr << line.text << std::flush; return;
    case HeldLine::Kind::json: reporter().emit(std::move(line.text)); return;
    case HeldLine::Kind::last_json: reporter().emit(std::move(line.text), /*last=*/true); return;
    case HeldLine::Kind::stage:
      reporter().stage(std::move(line.text), line.unit, line.total, std::move(line.growing_file), line.base);
      return;
  }
}

// Writes `line` unless a hold keeps it.
void put(HeldLine line) {
  if (!t_passes_hold && g_holding.load()) {
    const std::lock_guard lock(g_hold_mutex);
    // Checked again under the lock: a hold that ended meanwhile has written
    // what it held, and this line comes after those.
    if (g_holding.load()) {
      g_held.push_back(std::move(line));
      return;
    }
  }
  write_line(std::move(line));
}

void end_hold(bool write) {
  const std::lock_guard lock(g_hold_mutex);
  std::vector<HeldLine> held;
  held.swap(g_held);
  if (write) {
    for (HeldLine& line : held) write_line(std::move(line));
  }
  g_holding.store(false);
}

}  // namespace

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

std::string cancelled_object(int signal) {
  Json object = Json::object();
  object["error"] = "CANCELLED";
  object["message"] = "Cancelled by " + signal_name(signal) + " before anything was changed: nothing was written";
  return json_text::dump_compact(object);
}

void install() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) hold_closed_stream(fd);
  for (std::size_t i = 0; i < k_stop_signals.size(); ++i) {
    g_cancelled_lines[i] = cancelled_object(k_stop_signals[i]) + "\n";
  }
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : k_stop_signals) ::sigaction(signal, &action, nullptr);
  if (dblib::settings().count_changes) {
    std::atexit(report_changes);
  }
}

bool json_mode() {
  static const bool on = dblib::settings().progress_json;
  return on;
}

StopsAtOnce::StopsAtOnce(Say say) {
  const int code = static_cast<int>(say) + 1;
  g_at_once.store(code);
  if (const int signal = dblib::stop_requested(); signal != 0) {
    std::cout.flush();
    stop_now(code, signal);
  }
}

StopsAtOnce::~StopsAtOnce() { g_at_once.store(0); }

std::string_view unit_name(dblib::WorkUnit unit) {
  switch (unit) {
    case dblib::WorkUnit::rows: return "rows";
    case dblib::WorkUnit::pages: return "pages";
    case dblib::WorkUnit::bytes: return "bytes";
    case dblib::WorkUnit::entries: return "entries";
  }
  return "entries";
}

void begin(std::string_view command, const std::vector<StagePlan>& stages) {
  if (!json_mode() || g_begun) return;
  g_begun = true;
  Json line = Json::object();
  line["type"] = "start";
  line["protocol"] = k_protocol_version;
  line["command"] = std::string(command);
  Json list = Json::array();
  for (const StagePlan& plan : stages) {
    Json entry = Json::object();
    entry["name"] = plan.name;
    entry["unit"] = std::string(unit_name(plan.unit));
    list.push_back(std::move(entry));
  }
  line["stages"] = std::move(list);
  reporter().start(json_text::dump_compact(line) + "\n");
}

void stage(std::string_view name, dblib::WorkUnit unit, std::optional<std::uint64_t> total,
           std::optional<std::string> growing_file) {
  if (!json_mode()) return;
  put({HeldLine::Kind::stage, std::string(name), unit, dblib::work_counted(unit), total, std::move(growing_file)});
}

std::optional<std::uint64_t> input_size() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read from where the descriptor stands, as the input stage reads it.
  const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
}

std::uint64_t pages_of(const std::string& path, std::uint64_t proven) {
  // SQLCipher 4's pages, and a WAL frame's header of 24 bytes after the
  // WAL's own of 32.
  constexpr std::uint64_t k_page = 4096;
  std::uint64_t pages = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const auto file_pages = static_cast<std::uint64_t>(st.st_size) / k_page;
    pages += file_pages - std::min(proven, file_pages);
  }
  if (::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 32) {
    pages += (static_cast<std::uint64_t>(st.st_size) - 32) / (k_page + 24);
  }
  return pages;
}

void committed(std::string_view what) {
  if (!json_mode()) return;
  Json line = Json::object();
  line["type"] = "committed";
  line["what"] = std::string(what);
  put({HeldLine::Kind::json, json_text::dump_compact(line) + "\n"});
}

void message(std::string_view text) {
  if (!json_mode()) {
    std::string line(text);
    line += '\n';
    put({HeldLine::Kind::text, std::move(line)});
    return;
  }
  put({HeldLine::Kind::json, message_line(text)});
}

void error_line(std::string_view compact_json) {
  std::string line(compact_json);
  line += '\n';
  put({json_mode() ? HeldLine::Kind::last_json : HeldLine::Kind::text, std::move(line)});
}

void hold_lines() { g_holding.store(true); }

void release_lines() { end_hold(/*write=*/true); }

void drop_lines() { end_hold(/*write=*/false); }

PassesHold::PassesHold() { t_passes_hold = true; }

PassesHold::~PassesHold() { t_passes_hold = false; }

void finish() {
  if (json_mode()) reporter().finish();
}

}  // namespace host_channel
