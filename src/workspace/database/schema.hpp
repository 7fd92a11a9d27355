#pragma once
// The schema listing of an SQLite database for the file preview: tables, views and indexes with
// their columns, read through SQLite opened read-only and immutable. Any failure drops the
// listing as a whole; the caller then judges the file like any other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/workspace/response.hpp"

struct sqlite3_stmt;

namespace velomink::workspace::files {

inline constexpr int kSchemaRows = 51;
inline constexpr int kColumnRows = 50;

// The database URI of a file path: "file:" + the percent-encoded path + "?mode=ro&immutable=1".
[[nodiscard]] std::string database_uri(std::string_view path);

// Lists the database at `db_path` (a path SQLite opens; the preview passes /proc/self/fd/N of
// the verified descriptor). None when SQLite cannot list it.
[[nodiscard]] std::optional<protocol::FilePreview::Database> list_database(
    std::string_view db_path, std::string_view request_path, std::uint64_t size);

// The rows of the schema query as objects without columns; false when stepping or reading fails
// (a text that is not valid UTF-8 cannot be read).
bool collect_schema_objects(sqlite3_stmt* stmt, std::vector<protocol::DatabaseObject>& out);
// The rows of the column query (at most 50); false when stepping or reading fails (a name or
// declared type that is not valid UTF-8 cannot be read).
bool collect_table_columns(sqlite3_stmt* stmt, std::vector<protocol::DatabaseColumn>& out);

}  // namespace velomink::workspace::files
