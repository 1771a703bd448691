#include "command_io.h"

#include "exit_status.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace rekordbox_common {

void error_exit(std::string_view error_code, std::string_view message, int exit_code) {
  Json object = Json::object();
  object["error"] = std::string(error_code);
  object["message"] = std::string(message);
  std::cout.flush();
  std::cerr << json_text::dump_compact(object) + "\n" << std::flush;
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

void success_response(const Json& data) {
  std::cout << json_text::dump_indented(success_object(data)) + "\n" << std::flush;
}

void success_response_with_array(
    const Json& data, const Json::json_pointer& where, std::size_t count,
    const std::function<void(std::size_t, std::string&, std::string_view)>& element) {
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
  std::cout << out << std::flush;
}

void progress(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::cerr << text << std::flush;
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

void stop_point(std::string_view point) {
  const char* wanted = std::getenv("REKORDBOX_CLI_STOP_AT");
  if (wanted == nullptr || point != wanted) return;
  std::cout.flush();
  std::cerr.flush();
  ::raise(SIGSTOP);
}

}  // namespace rekordbox_common
