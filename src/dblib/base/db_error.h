#pragma once

#include <stdexcept>
#include <string>

namespace dblib {

// A failure reported by SQLite or by the codec. what() is SQLite's own text,
// with the codec's detail (a page that failed authentication, say) added.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace dblib
