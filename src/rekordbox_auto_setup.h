#pragma once

// Category setup: the My Tag categories and tags that the tagging app needs.

namespace rekordbox_auto_setup {

// Entry point of the 'auto_setup' command.
void main();

}  // namespace rekordbox_auto_setup
