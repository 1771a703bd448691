/*
 * Keeps a process-wide, mutex-guarded map from path to page cipher, and passes raw reads and
 * writes to the wrapped file.
 */
#include "dblib/codec_file_state.h"

#include <map>
#include <mutex>

namespace dblib::codec {
namespace {

std::mutex g_registry_mutex;
std::map<std::string, std::weak_ptr<PageCipher>>& registry() {
  static std::map<std::string, std::weak_ptr<PageCipher>> map;
  return map;
}

}  // namespace

std::atomic<std::uint64_t> g_lock_epoch{0};

void register_cipher(const std::string& path, const std::shared_ptr<PageCipher>& cipher) {
  std::lock_guard lock(g_registry_mutex);
  // Replaces an earlier entry for the path; the weak pointer does not keep the cipher alive.
  registry()[path] = cipher;
}

std::shared_ptr<PageCipher> registered_cipher(const std::string& path) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(path);
  // Null for an unknown path, and also once the cipher's last owner has gone.
  return it == registry().end() ? nullptr : it->second.lock();
}

int real_read(CodecFile* f, void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xRead(f->real, buf, static_cast<int>(amount), offset);
}

int real_write(CodecFile* f, const void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xWrite(f->real, buf, static_cast<int>(amount), offset);
}

}  // namespace dblib::codec
