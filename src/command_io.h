#pragma once

// The channel every command answers on: the result object on standard
// output, progress lines and error objects on standard error, the orderly
// end of a run, the command line as given, and the mapping of a failed read
// of the input to its code word.

#include "json_text.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace command_io {

using json_text::Json;

// Thrown to end the run with `status` once its answer is written. Not derived
// from std::exception on purpose: a command's `catch (const std::exception&)`
// and the dispatcher's guard let it pass, and only the entry point catches it,
// so destructors (database handles above all) still run on the way out.
struct OrderlyExit {
  int status;
};

// Writes {"error": error_code, "message": message} in the compact form and a
// newline on standard error, then ends the run with `exit_code`.
[[noreturn]] void error_exit(std::string_view error_code, std::string_view message, int exit_code);

// Ends the run with status 0 at once, for a command that has written its own
// result and must not return to code that would write more.
[[noreturn]] void exit_success();

// Writes {"success": true, <members of data in their order>} in the indented
// form and a newline on standard output. A stop requested before the run's
// point of no return ends the run here instead (dblib::Interrupted); one
// requested after it adds the progress line that it came too late. Output
// that standard output does not take ends the run with
// result_not_written_exit. `data` must be an object; a
// "success" member in it changes the value, not the place.
void success_response(const Json& data);

// success_response for an answer with one array too long to be held twice
// (a million issues, say): the member of `data` at `where` is replaced by
// the array, whose `count` elements are written one by one as they are
// made. `element(i, out, pad)` appends
// element i to `out` in the indented form, `pad` being the blanks that
// start its lines after the first. The bytes are those success_response
// would write for the whole answer.
void success_response_with_array(
    const Json& data, const Json::json_pointer& where, std::size_t count,
    const std::function<void(std::size_t, std::string&, std::string_view)>& element);

// One progress line (a newline is added) on standard error; in JSON
// progress mode a message event.
void progress(std::string_view line);

// A progress line that only counts ("  Processed 100/500 tracks..."): in
// JSON progress mode the stage's done/total say it, and it is left out.
void progress_counter(std::string_view line);

// What the run has changed, once it has: what a host must know when the
// result cannot be written, and the backup that undoes it (a restore's
// pre-restore backup).
void note_work_done(std::string what, std::optional<std::string> undo_backup = std::nullopt);

// The result (or the console's text) could not be written on standard
// output (closed, a broken pipe, a full disk): ends the run with
// RESULT_NOT_WRITTEN, status 12, in an object that says whether anything
// was changed and which backup undoes it.
[[noreturn]] void result_not_written_exit(std::string_view reason);

// The console's plain text: ends the run as result_not_written_exit when
// standard output did not take all of it.
void check_plain_output_written();

// A safe point between two stages of a command (see dblib/base/interruption.h),
// preceded by the test hook stop_point(point).
void stage_boundary(std::string_view point);

// The last safe point before the run's first commit (a restore's
// replacement of the live files); from here on a stop request is answered
// by finishing the run.
void point_of_no_return();

// The command line as given, argv[0] included.
void set_program_arguments(std::vector<std::string> arguments);
const std::vector<std::string>& program_arguments();

// A failed read of a command's JSON input: the code word and the message.
struct InputFailure {
  std::string code;
  std::string message;
};

// Text that is no JSON is INVALID_JSON; anything else that stops the read
// (bytes that are no UTF-8, say) is INPUT_ERROR.
InputFailure failure_of_reading(const json_text::ReadFailure& failure);

// Standard input that could not be read at all: INPUT_ERROR.
InputFailure failure_of_stdin(std::string_view error);

// Ends the run with the failure's object, status 6.
[[noreturn]] void input_failure_exit(const InputFailure& failure);

// Test hook: when REKORDBOX_CLI_STOP_AT names `point`, the process stops
// itself (SIGSTOP) there and goes on when it is continued, so that a test can
// change the files at that instant. Points: "gate" (the gate's checks and
// backup are done, the library is not open yet; a sync whose backup is
// taken beside its reads has opened it), "opened" (the gate has
// opened the library, read-only for a dry run, and nothing is read yet),
// "listing" (the backup directory has been read, the backups themselves not
// yet), "restored" (a restore has put the backup in place and not yet
// checked it) and "copying <n>" (the run's n-th byte copy of a file has
// written its first chunk; a clone is no byte copy).
void stop_point(std::string_view point);

// While set, a stop point that holds the run calls `settle` first, unless
// it is reached on the thread that `settle` waits for: work going on beside
// the command's thread comes to its end, so that what a test finds at a
// stop point does not depend on how far that work had come. An empty
// function unsets it.
void set_stop_point_settle(std::function<void()> settle);

}  // namespace command_io
