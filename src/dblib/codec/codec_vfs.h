#pragma once

#include "dblib/codec/cipher_profile.h"

namespace dblib {

// Name of the SQLite VFS that stores files of the given profile encrypted.
// Registered on first use; never the default VFS.
//
// The VFS sits on top of the platform's own VFS and transforms bytes as they
// pass: main database pages, rollback journal page images and WAL frame pages
// are encrypted on write and authenticated and decrypted on read, and the
// journal and WAL checksums are kept over the encrypted bytes, which is what
// SQLCipher writes and expects. Everything else (locks, shared memory, file
// sizes, temporary files) passes through unchanged. Its failures are told in
// codec_error.h; every change it makes to a file is counted by the crash hook
// (crash_hook.h) first. Its design: docs/codec.md.
const char* codec_vfs_name(CipherProfile profile);

}  // namespace dblib
