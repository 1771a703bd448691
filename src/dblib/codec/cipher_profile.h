#pragma once

namespace dblib {

// Parameters of the on-disk encryption. rekordbox uses SQLCipher 4's
// defaults; the version-3 profile exists so that tests can check our pages
// and journals against the real SQLCipher 3 that Debian ships.
enum class CipherProfile { sqlcipher4, sqlcipher3 };

// The profile that opens actually use: `requested`, unless the test setting
// REKORDBOX_CLI_CIPHER_PROFILE=3 makes every open of the process use the
// version-3 profile (so that the real binary can be checked against
// Debian's SQLCipher 3).
CipherProfile effective_profile(CipherProfile requested);

}  // namespace dblib
