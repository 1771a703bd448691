// Arbitrary bytes as an encrypted library file, read through the codec. The
// first 16 bytes (the salt) are always k_salt, so that the keys are derived
// once per process; the committed seeds are small libraries encrypted under
// that salt. Every input must end in data or a DbError, and read the same
// with the shortcuts on and off (fuzz_support::damaged_library_answers).

#include "dblib/codec/library_key.h"
#include "dblib/codec/page_cipher.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr dblib::Salt k_salt = {'r', 'b', 'c', 'l', 'i', '-', 'f', 'u', 'z', 'z', '-', 's', 'a', 'l', 't', '!'};

const std::string& library_path() {
  static const std::string path = fuzz_support::scratch_dir() + "/input.db";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_tool_output();
  dblib::shared_cipher(dblib::CipherProfile::sqlcipher4, dblib::library_passphrase(), k_salt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(std::max(size, k_salt.size()));
  std::copy_n(data, size, file.begin());
  std::copy(k_salt.begin(), k_salt.end(), file.begin());
  fuzz_support::same_both_ways([&] {
    fuzz_support::write_and_read_library(library_path(), file);
    return fuzz_support::damaged_library_answers(library_path());
  });
  return 0;
}
