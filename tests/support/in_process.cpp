/*
 * Changes process-wide state for one test and undoes it in destructors: an environment variable,
 * the working directory, the C++ stream buffers or descriptors 1 and 2. CapturedStreams sees just
 * what goes through std::cout and std::cerr, CapturedDescriptors what reaches the descriptors
 * themselves. The scopes save the old state before they change it, so nested ones must end in
 * reverse order.
 */
#include "support/in_process.h"

#include "dblib/base/settings.h"
#include "rekordbox_common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace test_support {

ScopedEnvVar::ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The value is copied into saved_ because setenv may invalidate what getenv returned; an unset
  // variable leaves saved_ empty, and the destructor then removes it.
  if (const char* current = std::getenv(name_.c_str())) saved_ = current;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  dblib::reload_settings();
}

ScopedEnvVar::~ScopedEnvVar() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
  dblib::reload_settings();
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::filesystem::path& directory)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(directory);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(saved_, ignored);
}

CapturedStreams::CapturedStreams()
    : saved_out_(std::cout.rdbuf(out_.rdbuf())), saved_err_(std::cerr.rdbuf(err_.rdbuf())) {}

CapturedStreams::~CapturedStreams() {
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
}

namespace {

std::string read_all(std::FILE* file) {
  std::string text;
  // Writes through the duplicated descriptor moved the offset this file shares with it, so reading
  // has to go back to the start.
  std::rewind(file);
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) text.append(buffer.data(), n);
  return text;
}

}  // namespace

CapturedDescriptors::CapturedDescriptors() {
  // Text still buffered from before the capture must go to the old target, not into the temporary
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  out_file_ = std::tmpfile();
  err_file_ = std::tmpfile();
  saved_out_ = ::dup(STDOUT_FILENO);
  saved_err_ = ::dup(STDERR_FILENO);
  if (out_file_ == nullptr || err_file_ == nullptr || saved_out_ < 0 || saved_err_ < 0 ||
      ::dup2(::fileno(out_file_), STDOUT_FILENO) < 0 || ::dup2(::fileno(err_file_), STDERR_FILENO) < 0) {
    restore();
    throw std::system_error(errno, std::generic_category(), "capturing descriptors 1 and 2");
  }
}

CapturedDescriptors::~CapturedDescriptors() {
  restore();
  if (out_file_ != nullptr) std::fclose(out_file_);
  if (err_file_ != nullptr) std::fclose(err_file_);
}

void CapturedDescriptors::restore() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_out_ >= 0) {
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_out_);
    // The -1 makes a second restore() skip this descriptor: out(), err() and the destructor each
    // call it.
    saved_out_ = -1;
  }
  if (saved_err_ >= 0) {
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_err_);
    saved_err_ = -1;
  }
}

std::string CapturedDescriptors::out() {
  restore();
  return read_all(out_file_);
}

std::string CapturedDescriptors::err() {
  restore();
  return read_all(err_file_);
}

std::optional<int> orderly_exit_status(const std::function<void()>& body) {
  try {
    body();
  } catch (const command_io::OrderlyExit& orderly) {
    return orderly.status;
  }
  return std::nullopt;
}

std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    // write may take part of the text, so the loop goes on from done; _exit then skips the exit
    // handlers and buffered output inherited from the parent.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reading to end of file comes before waitpid: a child with more text than the pipe holds would
  // otherwise block in write while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

}  // namespace test_support
