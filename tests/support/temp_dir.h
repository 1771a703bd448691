#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the object goes, on every path out of a test.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `contents` to `relative`, creating parent folders; returns the path.
  std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view contents) const;
  // Creates `relative` and its parents; returns the path.
  std::filesystem::path make_dir(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
