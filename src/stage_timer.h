#pragma once

#include <string_view>

// Where a run's time goes: with REKORDBOX_CLI_TIMING set in the environment,
// each mark writes "[timing] <stage> <seconds> s" (time since the previous
// mark, then since the start, then resident memory now and at its peak) on
// standard error (a message line in the JSON progress mode). Off by
// default, so the normal output stays exactly as it is.
namespace stage_timer {

void mark(std::string_view stage);

}  // namespace stage_timer
