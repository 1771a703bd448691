#pragma once

#include "dblib/sql/connection.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace dblib {

// A prepared statement. Values are always bound, never spliced into SQL.
class Statement {
 public:
  Statement(const Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // Binds NULL for a missing value.
  template <typename T>
  Statement& bind_optional(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances; true while a row is available, false when done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are ignored).
  void run();
  void reset();

  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // Text of a column; an empty view for NULL.
  std::string_view column_text(int column) const;

  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  const Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace dblib
