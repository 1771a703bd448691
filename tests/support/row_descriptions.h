#pragma once

// Rows of the three tables the tool reads, as one line of text each so that
// rows that differ give a readable diff, and the rows the database layer must
// return for a library, worked out from the oracle's plain table reads (the
// artist join is done here, not in SQL).

#include "dblib/rekordbox/rekordbox6_database.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

std::string text_or_null(const std::optional<std::string>& value);

std::string describe(const dblib::ContentRow& row);
std::string describe(const dblib::DjmdMyTag& row);
std::string describe(const dblib::DjmdSongMyTag& row);

template <typename Row>
std::vector<std::string> describe_all(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(describe(row));
  return out;
}

// A JSON string as text; null as none.
std::optional<std::string> json_text(const nlohmann::json& value);

// What the layer must return, worked out from the oracle's plain table
// reads: the artist join is done here, not in SQL.
struct OracleRows {
  std::vector<dblib::ContentRow> content;
  std::vector<dblib::DjmdMyTag> my_tag;
  std::vector<dblib::DjmdSongMyTag> songs;
};

OracleRows oracle_rows(const std::filesystem::path& db);

}  // namespace test_support
