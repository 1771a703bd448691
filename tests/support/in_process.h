#pragma once

// Helpers for tests that call the tool's functions inside the test process:
// process-wide state changed for one test and put back on every path.

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

// Sets (or, with nullopt, removes) one environment variable; restores it.
// The tool's settings are read again after each change.
class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvVar();
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Changes the working directory; restores it.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& directory);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

// Collects what is written to std::cout and std::cerr while it lives.
class CapturedStreams {
 public:
  CapturedStreams();
  ~CapturedStreams();
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
};

// Collects what is written to file descriptors 1 and 2 (by this process or
// by children that inherit them) while it lives.
class CapturedDescriptors {
 public:
  CapturedDescriptors();
  ~CapturedDescriptors();
  CapturedDescriptors(const CapturedDescriptors&) = delete;
  CapturedDescriptors& operator=(const CapturedDescriptors&) = delete;

  // Restores the descriptors and returns what was written to each.
  std::string out();
  std::string err();

 private:
  void restore();
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::FILE* out_file_ = nullptr;
  std::FILE* err_file_ = nullptr;
};

// Runs `body`. Returns the status of the orderly exit that ended it, or
// nullopt when it returned normally.
std::optional<int> orderly_exit_status(const std::function<void()>& body);

// Runs `body` in a child process and returns the text it returned. For
// process-wide limits (file size, mount namespace) that must not touch the
// test process itself. A child that does not end well fails the test.
std::string in_child(const std::function<std::string()>& body);

}  // namespace test_support
