#pragma once

// The key of the library files: the passphrase, and its derivation ahead of
// an open.

#include "dblib/codec/cipher_profile.h"

#include <string>

namespace dblib {

// The passphrase of the library files: REKORDBOX_DB_KEY when set, else
// rekordbox's own. Never printed, logged or put in a message.
const std::string& library_passphrase();

// Derives the key of the library file at `path` and keeps it for this
// process, so that a later open of the file does not wait for it. Reads the
// salt (the file's first 16 bytes) and nothing else; a file that is missing,
// short or not encrypted is left to the open to report.
void derive_key_ahead(const std::string& path, CipherProfile profile = CipherProfile::sqlcipher4);

}  // namespace dblib
