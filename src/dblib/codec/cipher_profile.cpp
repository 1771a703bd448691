#include "dblib/codec/cipher_profile.h"

#include <cstdlib>
#include <string_view>

namespace dblib {

// Read at every open, like the passphrase.
CipherProfile effective_profile(CipherProfile requested) {
  const char* env = std::getenv("REKORDBOX_CLI_CIPHER_PROFILE");
  if (env != nullptr && std::string_view(env) == "3") return CipherProfile::sqlcipher3;
  return requested;
}

}  // namespace dblib
