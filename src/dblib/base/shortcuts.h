#pragma once

// The switch that turns every performance shortcut off, as SQLite's test
// control for optimisations does: with REKORDBOX_CLI_SHORTCUTS=off each
// shortcut takes its plain path, and every answer and every byte of output
// stays the same. Tests and fuzz targets run both ways and compare. The
// shortcuts that ask it (docs/codec.md lists them with their caches): the
// codec's read-ahead of main-file pages, its gathering of new WAL frames and
// its memo of the WAL header and last checksum, the checkpoint's read-ahead,
// the cipher's memo of the last decrypted page, the backup manager's skip of
// a check right after a passed one and its proven copies, the check after a
// sync's commit that skips the main-file pages the gate's check proved and,
// where the commit wrote none of their pages, the tracks that check read, the
// clones that backups and restores take where the volume can make them, the
// sync's reuse of the tracks the gate's check read, and its pre-write backup
// taken beside its reads. A writing open that
// reuses an unchanged library's newest backup is a rule of what is kept, not
// a shortcut: it does not ask. A shortcut added later asks it
// too. What only changes how work is computed (threads, key derivation
// ahead) does not ask it.

namespace dblib {

// True unless REKORDBOX_CLI_SHORTCUTS is "off" (read once, at first use).
bool shortcuts_on();

// Sets the switch for everything asked from here on, for a fuzz target or
// test that compares both ways within one process. Call it only while no
// library is open.
void set_shortcuts_on(bool on);

}  // namespace dblib
