#pragma once

// The one way the tool reads JSON input.

#include "json_value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace json_text {

// What went wrong while reading JSON input. `parse`: the text is not one JSON
// value (the reason names what and where). `read`: the bytes could not be
// taken as input at all (not UTF-8, an I/O error, nesting too deep).
enum class ReadFailureKind { parse, read };

struct ReadFailure {
  ReadFailureKind kind;
  std::string reason;
};

// Either the value read or the failure; callers must look at which.
class ReadResult {
 public:
  ReadResult(Json value) : result_(std::move(value)) {}           // NOLINT: implicit on purpose
  ReadResult(ReadFailure failure) : result_(std::move(failure)) {} // NOLINT: implicit on purpose

  bool ok() const noexcept { return std::holds_alternative<Json>(result_); }
  explicit operator bool() const noexcept { return ok(); }

  // Precondition: ok().
  const Json& value() const& { return std::get<Json>(result_); }
  Json&& value() && { return std::get<Json>(std::move(result_)); }

  // Precondition: !ok().
  const ReadFailure& failure() const { return std::get<ReadFailure>(result_); }

 private:
  std::variant<Json, ReadFailure> result_;
};

// Containers nested deeper than this are refused with a read failure.
inline constexpr std::size_t k_max_nesting_depth = 1000;

// Reads exactly one JSON value, with only white space around it. The bytes
// must be UTF-8 without a byte order mark. NaN, Infinity and -Infinity are
// numbers; a repeated key keeps its first place and takes the later value;
// integers stay exact (those outside the int64 and uint64 ranges as big
// integers, json_value.h), other numbers become doubles.
ReadResult read_json(std::string_view bytes);

// The events of one reading, in text order, for a reader that keeps what it
// needs instead of a whole document. Every check of read_json has been made
// on each event before it arrives (texts and keys hold no lone surrogate,
// numbers are in their final form, containers nest at most
// k_max_nesting_depth deep), so a handler sees exactly the values that
// read_json would build, and the reading fails exactly where and how
// read_json fails: the handler cannot fail the reading.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The reading starts over from the first byte: whatever the events so far
  // built is to be dropped. It happens at most once, before any failure is
  // reported.
  virtual void restart() = 0;
  virtual void value(Json scalar) = 0;  // null, true, false or a number
  virtual void text(std::string_view text) = 0;
  virtual void key(std::string_view key) = 0;
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
};

// Reads `bytes` as read_json does and hands its events to `handler`;
// nullopt when the text is one well-formed value.
std::optional<ReadFailure> read_json_events(std::string_view bytes, EventHandler& handler);

// Builds the value that a stream of events describes.
class DocumentBuilder final : public EventHandler {
 public:
  DocumentBuilder();
  ~DocumentBuilder() override;
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  void restart() override;
  void value(Json scalar) override;
  void text(std::string_view text) override;
  void key(std::string_view key) override;
  void start_object() override;
  void end_object() override;
  void start_array() override;
  void end_array() override;

  // True once a whole value has been built.
  bool complete() const noexcept;
  Json take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// All of standard input as bytes, untouched; counted as bytes done
// (dblib::count_work) as they come.
struct StdinBytes {
  std::string bytes;
  std::string error;  // the system's text when reading failed, else empty
};
StdinBytes read_stdin_bytes();

// read_stdin_bytes() then read_json(); an I/O error is a read failure.
ReadResult read_json_stdin();

// The truth value of an input value used as a flag: false, null, a number
// equal to zero, "" and empty containers are false; everything else is true
// (NaN included).
bool truth_value(const Json& value);

}  // namespace json_text
