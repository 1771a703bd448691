#pragma once

// What the host that started the tool sees besides the result: signals that
// ask the run to stop (answered at safe points, see dblib/base/interruption.h),
// standard streams that may be closed or broken, and, with
// REKORDBOX_CLI_PROGRESS=json, progress as JSON lines that a host can draw
// (docs/host-protocol.md). Without that variable every byte on standard
// error is the plain progress text it always was.

#include "dblib/base/interruption.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_channel {

// The version of the JSON progress lines and of the contract in
// docs/host-protocol.md.
inline constexpr int k_protocol_version = 1;

// Once, first thing in main: SIGPIPE ignored (a closed pipe becomes a failed
// write the run reports), SIGINT, SIGTERM and SIGHUP turned into a request
// to stop, and a standard stream that the host closed held by a descriptor
// that refuses every transfer, so that no file the run opens takes its
// number (a result written into the library, say). Test hook: with
// REKORDBOX_CLI_COUNT_CHANGES set, the process ends by writing the number
// of file changes it made (dblib/base/crash_hook.h) as the progress line
// "[crash hook] changes: N".
void install();

// True when REKORDBOX_CLI_PROGRESS=json.
bool json_mode();

// While one lives, a stop request ends the run at once, for stretches
// where nothing is open or staged and the run may wait without bound (the
// read of standard input, a person's answer at a prompt): the handler
// writes `text` (with its newline) on descriptor `fd` and ends the process
// with 128 + the signal. A request made before it was built ends the run
// the same way when it is built.
class StopsAtOnce {
 public:
  enum class Say { cancelled_object, restore_cancelled };
  explicit StopsAtOnce(Say say);
  ~StopsAtOnce();
  StopsAtOnce(const StopsAtOnce&) = delete;
  StopsAtOnce& operator=(const StopsAtOnce&) = delete;
};

// The error object of a run that stopped before it changed anything.
std::string cancelled_object(int signal);
// "SIGINT", "SIGTERM", "SIGHUP", else "signal <n>".
std::string signal_name(int signal);

// One unit of a stage's done/total, as the JSON lines name it.
std::string_view unit_name(dblib::WorkUnit unit);

struct StagePlan {
  std::string name;
  dblib::WorkUnit unit;
};

// JSON mode: writes the start line (the command and the stages it may run)
// and starts the reporter, which from then on writes a progress line at
// least every quarter second while nothing else was written. Nothing
// otherwise.
void begin(std::string_view command, const std::vector<StagePlan>& stages);

// JSON mode: a stage starts: its done counts `unit` from now, out of `total`
// when known. When `growing_file` is given (a copy being written), done is
// at least that file's size, for a clone, which counts nothing. Nothing
// otherwise.
void stage(std::string_view name, dblib::WorkUnit unit, std::optional<std::uint64_t> total,
           std::optional<std::string> growing_file = std::nullopt);

// The size of standard input when it is a file, which the input stage
// reads whole; nothing for a pipe, whose length is known only at its end.
std::optional<std::uint64_t> input_size();

// The pages a check of the library at `path` authenticates: those of the
// file and the frames of its -wal, less the file's first `proven` pages
// when the check takes them as proven (IntegrityCheckOptions::file_pages_proven).
std::uint64_t pages_of(const std::string& path, std::uint64_t proven = 0);

// JSON mode: a commit is durable; `what` says what it holds. Nothing
// otherwise.
void committed(std::string_view what);

// A plain progress line: the line itself, or in JSON mode a message event.
void message(std::string_view line);

// A JSON document (an error object) on standard error as one line, in
// either mode, after every line before it.
void error_line(std::string_view compact_json);

// Lines held back: while a hold is on, every line of progress, every stage
// event and every error object that a thread other than the one that passes
// the hold writes is kept, in order, instead of written. For work that runs
// beside the one whose lines must come first (a backup taken while the
// library is read): the lines come out in the order a run that did one
// after the other writes them. Ticks go on meanwhile, for the stage that
// was last written. Called from the command's thread.
void hold_lines();
// Writes what was held, in order (a stage event starts its stage then,
// counting from when it was held), and ends the hold.
void release_lines();
// Discards what was held and ends the hold: the work beside failed first,
// and a run that did one after the other would never have written them.
void drop_lines();

// While one lives, the lines of this thread pass a hold.
class PassesHold {
 public:
  PassesHold();
  ~PassesHold();
  PassesHold(const PassesHold&) = delete;
  PassesHold& operator=(const PassesHold&) = delete;
};

// JSON mode: every pending line written, the reporter stopped. Waits for a
// host that reads slowly; called once the run's work is over.
void finish();

}  // namespace host_channel
