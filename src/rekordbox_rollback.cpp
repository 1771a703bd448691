#include "rekordbox_rollback.h"

#include "exit_status.h"
#include "rekordbox_common.h"

namespace rekordbox_rollback {

// Not built yet: refuse clearly rather than pretend to succeed.
void main() {
  rekordbox_common::error_exit("NOT_IMPLEMENTED", "The 'rollback' command is not available in this build",
                               exit_status::k_general);
}

}  // namespace rekordbox_rollback
