#include "workspace/database/schema.hpp"

#include <sqlite3.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "workspace/database/fixed_heap.hpp"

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

// A hostile schema (a view over a huge recursive query, views that double at every level) is
// cut off after this long from opening, or once the listings of the process together hold this
// much of SQLite's memory.
constexpr std::chrono::seconds kListingTimeLimit{5};
constexpr sqlite3_int64 kListingHeapLimit = sqlite3_int64{128} << 20;
// All of SQLite's memory comes from one fixed region of this size: the system allocator would
// keep the blocks of many threads in arenas of their own and keep them after the listings end,
// several times what SQLite's count says. The region bounds what the process holds for SQLite
// whatever runs at once; the heap limit stops a listing well before the region is full.
constexpr std::size_t kListingHeapBytes = std::size_t{256} << 20;

// Bounds on what one statement may be, so that the parser refuses a monster instead of building
// it (the schema's own statements are parsed under them too). Each is far above what an honest
// schema or the listing's queries need.
constexpr std::pair<int, int> kStatementLimits[] = {
    {SQLITE_LIMIT_LENGTH, 16 << 20},    {SQLITE_LIMIT_SQL_LENGTH, 1 << 20},
    {SQLITE_LIMIT_EXPR_DEPTH, 200},     {SQLITE_LIMIT_COMPOUND_SELECT, 100},
    {SQLITE_LIMIT_VDBE_OP, 250'000},    {SQLITE_LIMIT_FUNCTION_ARG, 100},
    {SQLITE_LIMIT_ATTACHED, 0},         {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 10}, {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
};

// SQLite expands the views a statement names while it prepares the statement, where neither
// its progress handler nor its interrupt is heeded, and the expansion can double at every level
// of views. What stops it is memory: the heap limit, and a listing whose time is up gets no more
// memory at all (its allocations fail, and SQLite gives the statement up as out of memory).
// The listing's thread names its clock here while it runs.
thread_local const std::atomic<bool>* t_time_up = nullptr;
sqlite3_mem_methods g_system_memory{};
FixedHeap* g_heap = nullptr;

bool time_up() {
  return t_time_up != nullptr && t_time_up->load(std::memory_order_relaxed);
}
void* listing_malloc(int n) {
  return time_up() ? nullptr : g_system_memory.xMalloc(n);
}
void* listing_realloc(void* p, int n) {
  return time_up() ? nullptr : g_system_memory.xRealloc(p, n);
}

// SQLite's allocator on the fixed heap (sizes come rounded by heap_roundup).
void* heap_malloc(int n) {
  return time_up() || n <= 0 ? nullptr : g_heap->allocate(static_cast<std::size_t>(n));
}
void heap_free(void* p) {
  g_heap->release(p);
}
void* heap_realloc(void* p, int n) {
  if (time_up() || n <= 0) return nullptr;
  const std::size_t had = g_heap->block_size(p);
  if (static_cast<std::size_t>(n) <= had) return p;
  void* moved = g_heap->allocate(static_cast<std::size_t>(n));
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, had);
  g_heap->release(p);
  return moved;
}
int heap_size(void* p) {
  return static_cast<int>(g_heap->block_size(p));
}
int heap_roundup(int n) {
  // A size no block can have stays as asked, and its allocation fails.
  const std::size_t r = n <= 0 ? 0 : g_heap->round_up(static_cast<std::size_t>(n));
  return r == 0 || r > INT32_MAX ? n : static_cast<int>(r);
}
int heap_init(void*) {
  return SQLITE_OK;
}
void heap_shutdown(void*) {}

// The process-wide memory rules, set once before the first connection opens: SQLite's own count
// of its memory (on which the heap limit stands), the fixed heap (or, without the address space
// for it, the system's allocator), both refusing a listing whose time is up, and the heap
// limit. The first two can only be set before SQLite starts; nothing else in the program uses
// it.
void set_memory_rules() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    static FixedHeap heap(kListingHeapBytes);
    if (heap.valid()) {
      g_heap = &heap;
      sqlite3_mem_methods methods{heap_malloc,  heap_free, heap_realloc,  heap_size,
                                  heap_roundup, heap_init, heap_shutdown, nullptr};
      sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    } else if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_system_memory) == SQLITE_OK) {
      sqlite3_mem_methods methods = g_system_memory;
      methods.xMalloc = listing_malloc;
      methods.xRealloc = listing_realloc;
      sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    }
    sqlite3_hard_heap_limit64(kListingHeapLimit);
  });
}

// The listing's clock: at the deadline it stops the listing's memory and interrupts the
// connection, whatever SQLite is doing then; stopped and joined before the connection closes.
class ListingClock {
 public:
  ListingClock(sqlite3* db, std::chrono::steady_clock::time_point deadline)
      : thread_([this, db, deadline] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_until(lock, deadline, [this] { return done_; })) {
            time_up_.store(true, std::memory_order_relaxed);
            sqlite3_interrupt(db);
          }
        }) {
    ::pthread_setname_np(thread_.native_handle(), "vm-sql-clock");
    t_time_up = &time_up_;
  }
  ~ListingClock() {
    t_time_up = nullptr;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ListingClock(const ListingClock&) = delete;
  ListingClock& operator=(const ListingClock&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> time_up_{false};
  std::thread thread_;
};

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
  set_memory_rules();
  const auto deadline = std::chrono::steady_clock::now() + kListingTimeLimit;
  const std::string uri = database_uri(db_path);
  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (open_rc != SQLITE_OK) return std::nullopt;
  for (const auto& [limit, value] : kStatementLimits) sqlite3_limit(db.get(), limit, value);
  // Declared after the connection: the clock is gone before the connection closes. Without a
  // clock (no thread to be had) there is no listing.
  std::optional<ListingClock> listing_clock;
  try {
    listing_clock.emplace(db.get(), deadline);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  sqlite3_progress_handler(db.get(), 1000, past_deadline,
                           const_cast<std::chrono::steady_clock::time_point*>(&deadline));
  // Out of time or memory the listing as a whole has failed, not only the object at hand.
  const auto spent = [&] {
    const int code = sqlite3_errcode(db.get());
    return code == SQLITE_NOMEM || code == SQLITE_INTERRUPT ||
           std::chrono::steady_clock::now() >= deadline;
  };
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
                                   SQLITE_TRANSIENT) != SQLITE_OK) {
      if (spent()) return std::nullopt;
      continue;
    }
    std::vector<protocol::DatabaseColumn> columns;
    if (collect_table_columns(cols.get(), columns))
      o.columns = std::move(columns);
    else if (spent())
      return std::nullopt;
  }
  // Answers that came after the listing's time count no more than those that never came.
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  return out;
}

}  // namespace velomink::workspace::files
