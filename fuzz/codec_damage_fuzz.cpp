// Damage to a valid encrypted library, read back through the codec. The
// library is built once per process; each input is a list of edits (see
// fuzz_support::EditScript) applied to a copy of its bytes:
//
//   op % 8 = 0  xor the payload into the stored bytes of page x at offset y
//            1  xor the payload into the plaintext of page x at offset y and
//               encrypt the page again, so that it authenticates
//            2  the same, overwriting in place of xor
//            3  page x becomes zeros (a page never written)
//            4  page x becomes a copy of the stored page y
//            5  the file is cut to x pages and y bytes
//            6  the payload is appended to the file
//            7  pages x and y swap places
//
// Page 1's first 16 bytes (the salt) never change, so that the keys stay
// those derived once. Every input must end in data or a DbError. Each input
// runs with every shortcut on, then off (dblib/base/shortcuts.h: the read-ahead
// above all, which must refuse a damaged page as a plain read does); both
// runs must find the same (fuzz_support::damaged_library_answers): each
// check's answer, whether SQLite finds the library sound, every page the
// codec serves, and, for a sound library, every row or the same error.

#include "dblib/codec/page_cipher.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using dblib::k_salt_size;

const fuzz_support::BaseLibrary& base() { return fuzz_support::base_library(0); }

// Changes the plaintext of a page that still authenticates, then encrypts it
// again under its own page number.
void edit_plaintext(std::vector<std::uint8_t>& file, std::size_t index, std::size_t offset,
                    std::span<const std::uint8_t> payload, bool overwrite) {
  const fuzz_support::BaseLibrary& b = base();
  const std::size_t start = index * b.page;
  if (start + b.page > file.size()) return;
  std::vector<std::uint8_t> plain(b.page);
  const auto pgno = static_cast<std::uint32_t>(index + 1);
  if (!b.cipher->decrypt(pgno, file.data() + start, plain.data())) return;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    std::uint8_t& byte = plain[(offset + i) % b.page];
    byte = overwrite ? payload[i] : static_cast<std::uint8_t>(byte ^ payload[i]);
  }
  b.cipher->encrypt(pgno, plain.data(), file.data() + start);
}

void apply_edit(std::vector<std::uint8_t>& file, const fuzz_support::Edit& edit) {
  const fuzz_support::BaseLibrary& b = base();
  const std::size_t pages = std::max<std::size_t>(file.size() / b.page, 1);
  const std::size_t x = edit.x % pages;
  const std::size_t y = edit.y;
  // Stored bytes from `first` on may change; the salt may not.
  const auto writable = [](std::size_t at) { return at >= k_salt_size; };
  switch (edit.op % 8) {
    case 0:
      for (std::size_t i = 0; i < edit.payload.size(); ++i) {
        const std::size_t at = x * b.page + (y + i) % b.page;
        if (at < file.size() && writable(at)) file[at] ^= edit.payload[i];
      }
      return;
    case 1:
    case 2: edit_plaintext(file, x, y, edit.payload, edit.op % 8 == 2); return;
    case 3:
      for (std::size_t at = std::max(x * b.page, k_salt_size); at < std::min((x + 1) * b.page, file.size()); ++at) {
        file[at] = 0;
      }
      return;
    case 4:
    case 7: {
      const std::size_t source = y % pages;
      if ((source + 1) * b.page > file.size() || (x + 1) * b.page > file.size() || source == x) return;
      const std::vector<std::uint8_t> old_target(file.begin() + static_cast<std::ptrdiff_t>(x * b.page),
                                                 file.begin() + static_cast<std::ptrdiff_t>((x + 1) * b.page));
      for (std::size_t i = 0; i < b.page; ++i) {
        if (writable(x * b.page + i)) file[x * b.page + i] = file[source * b.page + i];
        if (edit.op % 8 == 7 && writable(source * b.page + i)) file[source * b.page + i] = old_target[i];
      }
      return;
    }
    case 5: file.resize(std::min(file.size(), x * b.page + y)); return;
    case 6: file.insert(file.end(), edit.payload.begin(), edit.payload.end()); return;
    default: return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::initialize_with_base_library(0); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file = base().db;
  fuzz_support::EditScript script(data, size);
  fuzz_support::Edit edit;
  while (script.next(edit)) apply_edit(file, edit);
  fuzz_support::same_both_ways([&] {
    fuzz_support::write_and_read_library(base().path, file);
    return fuzz_support::damaged_library_answers(base().path);
  });
  return 0;
}
