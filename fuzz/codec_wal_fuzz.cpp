// A damaged -wal file beside a valid encrypted library, read through the
// codec. The library and its WAL (with committed rows) are built once per
// process. The input's first byte holds flags; the rest is a list of edits
// (see fuzz_support::EditScript) applied to a copy of the WAL, where frame 0
// is the 32-byte WAL header and frame n >= 1 the n-th frame:
//
//   op % 9 = 0  xor the payload into frame x's bytes (header included) at y
//            1  xor the payload into the plaintext of frame x's page and
//               encrypt it again, so that it authenticates
//            2  frame x's page number becomes y, the image staying as it is
//            3  frame x's page becomes page y: its plaintext encrypted again
//               under that number, so that it authenticates there
//            4  frame x's commit field becomes y (the database size in pages)
//            5  the WAL is cut after x frames and y bytes
//            6  frame x becomes a copy of frame y
//            7  the 32-bit word y % 8 of the WAL header becomes the payload
//            8  a copy of frame x is appended
//
// Flags: bit 0 gives every frame the header's salts; bit 1 recomputes the
// header's checksum and the frames' checksum chain over the final bytes,
// so that SQLite reads on past the edits instead of stopping at the first
// changed frame. Every input must end in data or a DbError, and a
// checkpoint that follows must keep the file's salt and, for a library
// SQLite finds sound, the rows read.
//
// Each input runs twice, with every shortcut on and then off (see
// dblib/base/shortcuts.h: the codec's read-ahead, frame gathering, checkpoint
// read-ahead and the cipher's memo); both runs must find the same: each
// check's answer or error, the rows before and after the checkpoint, and
// the checkpoint's own error.

#include "dblib/sql/connection.h"
#include "dblib/base/db_error.h"
#include "dblib/codec/page_cipher.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz_support::get_be32;
using fuzz_support::put_be32;

constexpr std::size_t k_wal_header = 32;
constexpr std::size_t k_frame_header = 24;
constexpr int k_wal_rows = 6;

const fuzz_support::BaseLibrary& base() { return fuzz_support::base_library(k_wal_rows); }

std::size_t frame_size() { return base().page + k_frame_header; }

std::size_t frame_count(const std::vector<std::uint8_t>& wal) {
  return wal.size() < k_wal_header ? 0 : (wal.size() - k_wal_header) / frame_size();
}

// Offset of frame n (1-based); frame 0 is the WAL header.
std::size_t frame_offset(std::size_t n) { return n == 0 ? 0 : k_wal_header + (n - 1) * frame_size(); }

// The frame's page decrypted under the page number in its header; false
// when it does not authenticate.
bool frame_plaintext(const std::vector<std::uint8_t>& wal, std::size_t n, std::vector<std::uint8_t>& plain) {
  const std::size_t at = frame_offset(n);
  plain.resize(base().page);
  return base().cipher->decrypt(get_be32(wal.data() + at), wal.data() + at + k_frame_header, plain.data());
}

void apply_edit(std::vector<std::uint8_t>& wal, const fuzz_support::Edit& edit) {
  const fuzz_support::BaseLibrary& b = base();
  const std::size_t frames = frame_count(wal);
  const std::size_t op = edit.op % 9;
  // Ops on a frame take x in 1..frames; op 0 and 5 also reach the header.
  const std::size_t x = frames == 0 ? 0 : (op == 0 || op == 5 ? edit.x % (frames + 1) : edit.x % frames + 1);
  const std::uint32_t y = edit.y;
  if (frames == 0 && op != 0 && op != 5 && op != 7) return;
  const std::size_t at = frame_offset(x);
  std::vector<std::uint8_t> plain;
  switch (op) {
    case 0: {
      const std::size_t span = x == 0 ? k_wal_header : frame_size();
      for (std::size_t i = 0; i < edit.payload.size(); ++i) {
        const std::size_t pos = at + (y + i) % span;
        if (pos < wal.size()) wal[pos] ^= edit.payload[i];
      }
      return;
    }
    case 1:
      if (!frame_plaintext(wal, x, plain)) return;
      for (std::size_t i = 0; i < edit.payload.size(); ++i) plain[(y + i) % b.page] ^= edit.payload[i];
      b.cipher->encrypt(get_be32(wal.data() + at), plain.data(), wal.data() + at + k_frame_header);
      return;
    case 2: put_be32(wal.data() + at, y); return;
    case 3:
      if (!frame_plaintext(wal, x, plain)) return;
      put_be32(wal.data() + at, y);
      b.cipher->encrypt(y, plain.data(), wal.data() + at + k_frame_header);
      return;
    case 4: put_be32(wal.data() + at + 4, y); return;
    case 5: wal.resize(std::min(wal.size(), at + y)); return;
    case 6: {
      const std::size_t source = frame_offset(y % frames + 1);
      std::copy_n(wal.begin() + static_cast<std::ptrdiff_t>(source), frame_size(),
                  wal.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
    case 7: {
      if (wal.size() < k_wal_header || edit.payload.size() < 4) return;
      put_be32(wal.data() + (y % 8) * 4, get_be32(edit.payload.data()));
      return;
    }
    case 8: {
      const std::vector<std::uint8_t> copy(wal.begin() + static_cast<std::ptrdiff_t>(at),
                                           wal.begin() + static_cast<std::ptrdiff_t>(at + frame_size()));
      wal.insert(wal.end(), copy.begin(), copy.end());
      return;
    }
    default: return;
  }
}

void repair(std::vector<std::uint8_t>& wal, std::uint8_t flags) {
  if (wal.size() < k_wal_header) return;
  const std::size_t frames = frame_count(wal);
  if ((flags & 1) != 0) {
    for (std::size_t n = 1; n <= frames; ++n) std::copy_n(wal.begin() + 16, 8, wal.begin() + static_cast<std::ptrdiff_t>(frame_offset(n) + 8));
  }
  if ((flags & 2) == 0) return;
  const bool big_endian = (get_be32(wal.data()) & 1) != 0;
  std::uint32_t chain[2] = {0, 0};
  fuzz_support::wal_checksum(big_endian, wal.data(), 24, chain);
  put_be32(wal.data() + 24, chain[0]);
  put_be32(wal.data() + 28, chain[1]);
  for (std::size_t n = 1; n <= frames; ++n) {
    std::uint8_t* frame = wal.data() + frame_offset(n);
    fuzz_support::wal_checksum(big_endian, frame, 8, chain);
    fuzz_support::wal_checksum(big_endian, frame + k_frame_header, base().page, chain);
    put_be32(frame + 16, chain[0]);
    put_be32(frame + 20, chain[1]);
  }
}

// The salt at the start of the file: what the library's keys come from.
std::string salt_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string salt(16, '\0');
  in.read(salt.data(), static_cast<std::streamsize>(salt.size()));
  salt.resize(static_cast<std::size_t>(in.gcount()));
  return salt;
}

// A checkpoint folds what SQLite takes from the WAL into the file, the
// frames it copies read ahead by the codec. Whatever the WAL holds, the
// file keeps its salt (page 1's salt is not authenticated: a damaged one in
// a frame must not reach the file, whose keys it would change). When SQLite
// found the library sound before, the rows read afterwards are those read
// before, whether the checkpoint finished (they come from the file alone)
// or stopped at a frame that does not authenticate (the WAL stays in use).
// A library that is not sound is left out of that comparison: what SQLite
// reads of a malformed page may differ from one read to the next. Returns
// what it read: the rows before, the checkpoint's answer, the rows after.
std::string checkpoint_keeps_the_library(const std::string& path) {
  const std::string salt = salt_of(path);
  std::string before;
  bool compare = false;
  try {
    compare = fuzz_support::sound(path);
    before = fuzz_support::rows_of(path);
  } catch (const dblib::DbError& e) {
    before = std::string("error: ") + e.what();
  }
  const std::string checkpoint = fuzz_support::answer_of([&] {
    dblib::Connection connection(path, dblib::OpenMode::read_write);
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return std::string("checkpointed");
  });
  if (salt_of(path) != salt) fuzz_support::fail("a checkpoint changed the file's salt");
  std::string after;
  try {
    after = fuzz_support::rows_of(path);
  } catch (const dblib::DbError& e) {
    if (compare) {
      fuzz_support::fail(std::string("the rows read before a checkpoint no longer read after it: ") + e.what());
    }
    after = std::string("error: ") + e.what();
  }
  if (compare && after != before) fuzz_support::fail("a checkpoint changed the rows read");
  return (compare ? "sound\n" : "not sound\n") + before + '\n' + checkpoint + '\n' + after;
}

// One run of the input's WAL beside the library: what the checks, the
// reads and the checkpoint found.
std::string run_with(const std::vector<std::uint8_t>& wal) {
  fuzz_support::write_and_read_library(base().path, base().db, &wal);
  const std::string checks = fuzz_support::checks_of(base().path);
  return checks + '\n' + checkpoint_keeps_the_library(base().path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::initialize_with_base_library(k_wal_rows); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> wal = base().wal;
  if (size > 0) {
    fuzz_support::EditScript script(data + 1, size - 1);
    fuzz_support::Edit edit;
    while (script.next(edit)) apply_edit(wal, edit);
    repair(wal, data[0]);
  }
  fuzz_support::same_both_ways([&] { return run_with(wal); });
  return 0;
}
