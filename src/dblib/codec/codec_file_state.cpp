/*
 * Lets a journal or WAL find its database's cipher by path, in a mutex-guarded map, and reaches
 * the file below through its own method table.
 */
#include "dblib/codec/codec_file_state.h"

#include <map>
#include <mutex>

namespace dblib::codec {
namespace {

std::mutex g_registry_mutex;
// Entries are weak: registering a path does not keep its cipher alive.
std::map<std::string, std::weak_ptr<PageCipher>>& registry() {
  static std::map<std::string, std::weak_ptr<PageCipher>> map;
  return map;
}

}  // namespace

std::atomic<std::uint64_t> g_lock_epoch{0};

thread_local CodecFile* t_checkpointer = nullptr;

void register_cipher(const std::string& path, const std::shared_ptr<PageCipher>& cipher) {
  std::lock_guard lock(g_registry_mutex);
  registry()[path] = cipher;
}

std::shared_ptr<PageCipher> registered_cipher(const std::string& path) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(path);
  // An unknown path and an expired cipher both give null.
  return it == registry().end() ? nullptr : it->second.lock();
}

std::int64_t wal_frame_offset(const FileState* st, std::uint32_t frame) {
  const auto frame_size = static_cast<std::int64_t>(st->page_size() + k_frame_header_size);
  // With 4096-byte pages, frame 3 starts at 32 + 2 * 4120 = 8272; frame 0 would wrap around.
  return static_cast<std::int64_t>(k_wal_header_size) + static_cast<std::int64_t>(frame - 1) * frame_size;
}

int real_read(CodecFile* f, void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xRead(f->real, buf, static_cast<int>(amount), offset);
}

int real_write(CodecFile* f, const void* buf, std::size_t amount, std::int64_t offset) {
  return f->real->pMethods->xWrite(f->real, buf, static_cast<int>(amount), offset);
}

}  // namespace dblib::codec
