#include "command_io.h"

#include "dblib/base/settings.h"
#include "exit_status.h"
#include "host_channel.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace command_io {

void error_exit(std::string_view error_code, std::string_view message, int exit_code) {
  Json object = Json::object();
  object["error"] = std::string(error_code);
  object["message"] = std::string(message);
  std::cout.flush();
  host_channel::error_line(json_text::dump_compact(object));
  throw OrderlyExit{exit_code};
}

void exit_success() {
  std::cout.flush();
  throw OrderlyExit{exit_status::k_success};
}

namespace {

// {"success": true} followed by the members of `data` in their order.
Json success_object(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("success_response needs a JSON object");
  Json result = Json::object();
  result["success"] = true;
  for (auto member = data.cbegin(); member != data.cend(); ++member) {
    result[member.key()] = member.value();
  }
  return result;
}

}  // namespace

namespace {

// What the run has changed, for the object that reports a result that could
// not be written.
struct WorkDone {
  std::string what;
  std::optional<std::string> undo_backup;
};
std::optional<WorkDone>& work_done() {
  static std::optional<WorkDone> done;
  return done;
}

// A stop requested once the run had passed its point of no return is
// answered by the whole result; this line says why.
void note_late_stop() {
  const int signal = dblib::stop_requested();
  if (signal == 0 || !dblib::past_point_of_no_return()) return;
  progress("Cancel request (" + host_channel::signal_name(signal) +
           ") came too late: the changes were already committed, so the run was finished");
}

// Sets errno aside before a write to standard output and tells afterwards
// whether the stream took everything.
class StdoutWrite {
 public:
  StdoutWrite() { errno = 0; }
  void finish() { check_plain_output_written(); }
};

}  // namespace

void note_work_done(std::string what, std::optional<std::string> undo_backup) {
  work_done() = WorkDone{std::move(what), std::move(undo_backup)};
}

void result_not_written_exit(std::string_view reason) {
  const std::optional<WorkDone>& done = work_done();
  Json object = Json::object();
  object["error"] = "RESULT_NOT_WRITTEN";
  std::string message = "Failed to write the result to standard output: " + std::string(reason) + "; ";
  message += done ? done->what : "nothing was changed";
  if (done && done->undo_backup) message += "; the backup that undoes it: " + *done->undo_backup;
  object["message"] = message;
  object["changed"] = done.has_value();
  if (done && done->undo_backup) object["undo_backup"] = *done->undo_backup;
  host_channel::error_line(json_text::dump_compact(object));
  throw OrderlyExit{exit_status::k_result_not_written};
}

void check_plain_output_written() {
  std::cout.flush();
  const int error = errno;
  if (std::cout) return;
  result_not_written_exit(error != 0 ? std::strerror(error) : "the stream failed");
}

void success_response(const Json& data) {
  // A run that has changed nothing stops here rather than answer.
  dblib::safe_point();
  note_late_stop();
  StdoutWrite write;
  std::cout << json_text::dump_indented(success_object(data)) + "\n";
  write.finish();
}

void success_response_with_array(
    const Json& data, const Json::json_pointer& where, std::size_t count,
    const std::function<void(std::size_t, std::string&, std::string_view)>& element) {
  dblib::safe_point();
  note_late_stop();
  StdoutWrite write;
  Json result = success_object(data);
  // The array's place is marked by a text that occurs nowhere else in the
  // answer (the answer repeats what the input sent, which could hold any
  // text).
  std::string text;
  std::string quoted;
  std::size_t at = 0;
  for (int attempt = 0;; ++attempt) {
    const std::string marker = fmt::format("\x01array {}", attempt);
    result.at(where) = marker;
    quoted.clear();
    json_text::append_quoted(quoted, marker);
    text = json_text::dump_indented(result) + "\n";
    at = text.find(": " + quoted);
    if (at != std::string::npos && text.find(quoted, at + 2 + quoted.size()) == std::string::npos &&
        text.rfind(quoted, at) == std::string::npos) {
      break;
    }
  }
  // The member's key starts its line: its indentation is that of the
  // array's closing bracket, and the elements go one level deeper.
  const std::size_t line = text.rfind('\n', at) + 1;
  const std::string pad(text.find_first_not_of(' ', line) - line, ' ');
  const std::string element_pad = pad + "  ";

  constexpr std::size_t k_chunk = 1 << 20;
  std::string out = text.substr(0, at + 2);
  if (count == 0) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += '\n';
      out += element_pad;
      element(i, out, element_pad);
      if (out.size() >= k_chunk) {
        std::cout << out;
        out.clear();
      }
    }
    out += '\n';
    out += pad;
    out += ']';
  }
  out.append(text, at + 2 + quoted.size());
  std::cout << out;
  write.finish();
}

void progress(std::string_view line) { host_channel::message(line); }

void progress_counter(std::string_view line) {
  if (!host_channel::json_mode()) host_channel::message(line);
}

namespace {
std::vector<std::string>& stored_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

void set_program_arguments(std::vector<std::string> arguments) { stored_arguments() = std::move(arguments); }

const std::vector<std::string>& program_arguments() { return stored_arguments(); }

InputFailure failure_of_reading(const json_text::ReadFailure& failure) {
  if (failure.kind == json_text::ReadFailureKind::parse) {
    return InputFailure{"INVALID_JSON", "Failed to parse JSON input: " + failure.reason};
  }
  return failure_of_stdin(failure.reason);
}

InputFailure failure_of_stdin(std::string_view error) {
  return InputFailure{"INPUT_ERROR", "Failed to read input: " + std::string(error)};
}

void input_failure_exit(const InputFailure& failure) {
  error_exit(failure.code, failure.message, exit_status::k_invalid_input);
}

namespace {
std::function<void()>& stop_point_settle() {
  static std::function<void()> settle;
  return settle;
}
}  // namespace

void set_stop_point_settle(std::function<void()> settle) { stop_point_settle() = std::move(settle); }

void stop_point(std::string_view point) {
  const std::optional<std::string>& wanted = dblib::settings().stop_at;
  if (!wanted || point != *wanted) return;
  if (const std::function<void()>& settle = stop_point_settle()) settle();
  std::cout.flush();
  std::cerr.flush();
  ::raise(SIGSTOP);
  // A test may have sent a stop request while the process was held; any of
  // its threads may take it. It is waited for here, so that the safe point
  // after this hook sees it.
  for (int waited = 0; waited < 1000 && dblib::stop_requested() == 0; ++waited) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) break;
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM) && !sigismember(&pending, SIGHUP)) break;
    ::usleep(1000);
  }
}

void stage_boundary(std::string_view point) {
  stop_point(point);
  dblib::safe_point();
}

void point_of_no_return() {
  dblib::safe_point();
  dblib::pass_point_of_no_return();
}

}  // namespace command_io
