#include "dblib/codec/codec_wal_index.h"

#include "dblib/codec/sqlite_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>

namespace dblib::codec {

bool read_index_header(volatile void* index, std::uint8_t* header) {
  const auto* shared = const_cast<const std::uint8_t*>(static_cast<volatile std::uint8_t*>(index));
  std::memcpy(header, shared, k_index_header_size);
  return std::memcmp(header, shared + k_index_header_size, k_index_header_size) == 0 && header[k_index_is_init] != 0;
}

void publish_wal_checksum(CodecFile* f) {
  FileState* st = f->state;
  if (st->wal_index == nullptr) return;
  auto* shared = const_cast<std::uint8_t*>(static_cast<volatile std::uint8_t*>(st->wal_index));
  std::uint8_t header[k_index_header_size];
  if (!read_index_header(st->wal_index, header)) return;
  const std::uint32_t last = get_native32(header + k_index_max_frame);
  if (last == 0) return;  // the next writer starts the chain from the WAL header

  const std::string wal_path = st->db_path + "-wal";
  const int fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::uint8_t frame[k_frame_header_size];
  const ssize_t got = ::pread(fd, frame, sizeof frame, wal_frame_offset(st, last));
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof frame) ||
      std::memcmp(frame + k_frame_salts, header + k_index_salts, k_salts_size) != 0) {
    return;
  }

  const std::uint32_t sum0 = get_be32(frame + k_frame_checksum);
  const std::uint32_t sum1 = get_be32(frame + k_frame_checksum + 4);
  if (get_native32(header + k_index_frame_checksum) == sum0 &&
      get_native32(header + k_index_frame_checksum + 4) == sum1) {
    return;
  }
  put_native32(header + k_index_frame_checksum, sum0);
  put_native32(header + k_index_frame_checksum + 4, sum1);
  std::uint32_t own[2] = {0, 0};
  wal_checksum(std::endian::native == std::endian::big, header, k_index_header_checksum, own);
  put_native32(header + k_index_header_checksum, own[0]);
  put_native32(header + k_index_header_checksum + 4, own[1]);
  std::memcpy(shared + k_index_header_size, header, sizeof header);
  f->real->pMethods->xShmBarrier(f->real);
  std::memcpy(shared, header, sizeof header);
}

}  // namespace dblib::codec
