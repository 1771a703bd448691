/*
 * Owns a uniquely named directory through path_, where an empty path means that there is nothing
 * to remove. Construction creates the directory, moves hand it over and destruction deletes it, so
 * at most one object is responsible for it at a time.
 */
#include "support/temp_dir.h"

#include <unistd.h>  // mkdtemp on macOS; <cstdlib> has it on Linux

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace test_support {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the directory would be made in the
  // root folder.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rbcli_test.XXXXXX";
  // mkdtemp replaces the X's in the buffer itself, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, as a destructor must not
  // throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// exchange leaves the source definitely empty, so its destructor does not delete the directory
// handed over.
ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    // The directory held so far goes first, since its path is about to be overwritten.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::filesystem::path ScopedTempDir::write_file(const std::filesystem::path& relative,
                                                std::string_view contents) const {
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::filesystem::path ScopedTempDir::make_dir(const std::filesystem::path& relative) const {
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target);
  return target;
}

}  // namespace test_support
