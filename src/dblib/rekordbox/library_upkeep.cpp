/*
 * Forwards each call to the layer that owns the work, keeping no state between calls; only the
 * checkpoint runs SQL here, on a short-lived connection of its own.
 */
#include "dblib/rekordbox/library_upkeep.h"

#include "dblib/checks/preopen_checks.h"
#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"
#include "dblib/sql/connection.h"
#include "dblib/sql/sqlite_version.h"

namespace dblib {

LibraryFormat library_format() {
  const CipherParams& cipher = cipher_params(CipherProfile::sqlcipher4);
  return {cipher.page_size, cipher.kdf_iterations};
}

std::optional<std::string> unfit_sqlite() { return unproven_sqlite(); }

void derive_library_key_ahead(const std::string& path) { derive_key_ahead(path); }

bool recover_library_journal(const std::string& path) { return recover_hot_journal(path); }

// The explicit close lets a failure to close reach the caller, since Connection's destructor
// closes without throwing.
void checkpoint_into_main_file(const std::string& path) {
  Connection connection(path, OpenMode::read_write);
  connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  connection.close();
}

}  // namespace dblib
