// auto_setup's read_input on arbitrary standard input: either the checked
// object (three arrays, "confirm" present) or the orderly exit with status 6.

#include "exit_status.h"
#include "fuzz_support.h"
#include "rekordbox_auto_setup.h"
#include "rekordbox_common.h"

#include <cstddef>
#include <cstdint>

// Each input becomes standard input, passes through read_input once, and is judged by how that
// call ends. An exception other than OrderlyExit is not caught here, so it ends the process and
// counts as a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::feed_stdin(data, size);
  try {
    const json_text::Json input = rekordbox_auto_setup::read_input();
    if (!input.is_object()) fuzz_support::fail("read_input accepted something other than an object");
    for (const char* key : {"genres", "regions", "eras"}) {
      const auto member = input.find(key);
      if (member == input.end() || !member->is_array()) fuzz_support::fail("read_input accepted an input without an array it needs");
    }
    if (!input.contains("confirm")) fuzz_support::fail("read_input left out 'confirm'");
    // The result is thrown away; the call is there so that whatever kind of value "confirm" holds
    // goes through truth_value.
    static_cast<void>(json_text::truth_value(input["confirm"]));
  } catch (const command_io::OrderlyExit& exit) {
    if (exit.status != exit_status::k_invalid_input) fuzz_support::fail("the input check ended with a status other than 6");
  }
  return 0;
}
