#pragma once

// The real pgrep, for the serial tests that start processes named like
// rekordbox and must see no others.

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// What `pgrep -i rekordbox` lists, as numbers; none when it cannot run.
std::vector<pid_t> real_pgrep_listing();

// Why a test that must see no rekordbox-named process but its own cannot run
// on this machine (a user's tool run, another session's benchmark), or ""
// when it can. Such tests skip rather than fail.
std::string others_named_like_rekordbox();

}  // namespace test_support
