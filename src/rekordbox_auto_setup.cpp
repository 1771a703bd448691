#include "rekordbox_auto_setup.h"

#include "exit_status.h"
#include "rekordbox_common.h"

namespace rekordbox_auto_setup {

// Not built yet: refuse clearly rather than pretend to succeed.
void main() {
  rekordbox_common::error_exit("NOT_IMPLEMENTED", "The 'auto_setup' command is not available in this build",
                               exit_status::k_general);
}

}  // namespace rekordbox_auto_setup
