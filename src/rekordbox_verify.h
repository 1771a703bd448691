#pragma once

// Sync preview: a read-only report of what a sync would do.

namespace rekordbox_verify {

// Entry point of the 'verify' command.
void main();

}  // namespace rekordbox_verify
