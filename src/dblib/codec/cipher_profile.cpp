#include "dblib/codec/cipher_profile.h"

#include "dblib/base/settings.h"


namespace dblib {

// Asked at every open, like the passphrase.
CipherProfile effective_profile(CipherProfile requested) {
  if (settings().cipher_profile_3) return CipherProfile::sqlcipher3;
  return requested;
}

}  // namespace dblib
