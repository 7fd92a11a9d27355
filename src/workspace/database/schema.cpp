#include "workspace/database/schema.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>

#include "base/utf8.hpp"

namespace velomink::workspace::files {

namespace {

constexpr const char* kSchemaQuery =
    "SELECT type, name, tbl_name\n"
    "         FROM sqlite_schema\n"
    "         WHERE type IN ('table', 'view', 'index') AND name NOT LIKE 'sqlite_%'\n"
    "         ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, name\n"
    "         LIMIT ?1";
constexpr const char* kColumnQuery =
    "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid";

// A hostile schema (a view over a huge recursive query, say) is cut off after this long.
constexpr std::chrono::seconds kListingTimeLimit{5};

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;
struct DbClose {
  void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
};

// The column as text; none when it cannot be read, out of memory or because its bytes are not
// UTF-8 (SQLite hands back a name as it was stored, and such a name cannot reach the app: it
// fails the read like any other).
std::optional<std::string> text_column(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  if (!t) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::string();
    return std::nullopt;  // out of memory
  }
  std::string text(reinterpret_cast<const char*>(t),
                   static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Stmt(s);
}

int past_deadline(void* data) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(data);
  return std::chrono::steady_clock::now() >= *deadline ? 1 : 0;
}

}  // namespace

std::string database_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = base::utf8_lossy(path);
  std::string out = "file:";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  out += "?mode=ro&immutable=1";
  return out;
}

bool collect_schema_objects(sqlite3_stmt* stmt, std::vector<protocol::DatabaseObject>& out) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    auto type = text_column(stmt, 0);
    auto name = text_column(stmt, 1);
    auto table = text_column(stmt, 2);
    if (!type || !name || !table) return false;
    protocol::DatabaseObject o;
    o.name = std::move(*name);
    o.kind = std::move(*type);
    if (o.kind == "index") o.table_name = std::move(*table);
    out.push_back(std::move(o));
  }
}

bool collect_table_columns(sqlite3_stmt* stmt, std::vector<protocol::DatabaseColumn>& out) {
  for (int i = 0; i < kColumnRows; ++i) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    auto name = text_column(stmt, 0);
    auto type = text_column(stmt, 1);
    if (!name || !type) return false;
    const sqlite3_int64 notnull = sqlite3_column_int64(stmt, 2);
    const sqlite3_int64 pk = sqlite3_column_int64(stmt, 3);
    out.push_back(protocol::DatabaseColumn{std::move(*name), std::move(*type),
                                           notnull == 0 && pk == 0, pk != 0});
  }
  return true;
}

std::optional<protocol::FilePreview::Database> list_database(std::string_view db_path,
                                                             std::string_view request_path,
                                                             std::uint64_t size) {
  const std::string uri = database_uri(db_path);
  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (open_rc != SQLITE_OK) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kListingTimeLimit;
  sqlite3_progress_handler(db.get(), 1000, past_deadline,
                           const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  if (sqlite3_exec(db.get(), "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;", nullptr,
                   nullptr, nullptr) != SQLITE_OK)
    return std::nullopt;

  Stmt schema = prepare(db.get(), kSchemaQuery);
  if (!schema || sqlite3_bind_int(schema.get(), 1, kSchemaRows) != SQLITE_OK) return std::nullopt;
  protocol::FilePreview::Database out;
  out.path = std::string(request_path);
  out.format = "sqlite";
  out.size = size;
  if (!collect_schema_objects(schema.get(), out.objects)) return std::nullopt;
  schema.reset();
  out.has_more = out.objects.size() >= static_cast<std::size_t>(kSchemaRows);

  for (auto& o : out.objects) {
    if (o.kind != "table" && o.kind != "view") continue;
    Stmt cols = prepare(db.get(), kColumnQuery);
    if (!cols || sqlite3_bind_text(cols.get(), 1, o.name.c_str(), static_cast<int>(o.name.size()),
                                   SQLITE_TRANSIENT) != SQLITE_OK)
      continue;
    std::vector<protocol::DatabaseColumn> columns;
    if (collect_table_columns(cols.get(), columns)) o.columns = std::move(columns);
  }
  return out;
}

}  // namespace velomink::workspace::files
