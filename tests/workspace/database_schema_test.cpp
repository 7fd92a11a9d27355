// The SQLite schema listing and its place in the preview decision.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "preview_support.hpp"
#include "workspace/database/schema.hpp"

namespace velomink::workspace::test {
namespace {

using protocol::DatabaseColumn;
using protocol::FilePreview;

void make_db(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const std::string batch = "PRAGMA synchronous = OFF; BEGIN; " + sql + " COMMIT;";
  const int rc = sqlite3_exec(db, batch.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(DatabaseSchema, OrderKindsAndColumns) {
  TempProject p;
  make_db(
      p.root() / "app.db",
      "CREATE TABLE zeta(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note);"
      "CREATE TABLE alpha(a INT, b BLOB, PRIMARY KEY(a, b));"
      "CREATE TABLE mid(x);"
      "CREATE VIEW v AS SELECT id, name FROM zeta;"
      "CREATE INDEX zeta_name ON zeta(name);"
      "CREATE INDEX alpha_b ON alpha(b);"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO seq DEFAULT VALUES;");
  const auto r = p.read("app.db");
  const auto* d = as<FilePreview::Database>(r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->format, "sqlite");
  EXPECT_EQ(d->path, "app.db");
  EXPECT_EQ(d->size, fs::file_size(p.root() / "app.db"));
  EXPECT_FALSE(d->has_more);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : d->objects) got.emplace_back(o.kind, o.name);
  // sqlite_sequence, made by AUTOINCREMENT, is SQLite's own and left out.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"table", "alpha"}, {"table", "mid"},     {"table", "seq"},      {"table", "zeta"},
      {"view", "v"},      {"index", "alpha_b"}, {"index", "zeta_name"}};
  EXPECT_EQ(got, want);
  const auto& zeta = d->objects[3];
  EXPECT_EQ(zeta.table_name, std::nullopt);
  EXPECT_EQ(zeta.columns, (std::vector<DatabaseColumn>{{"id", "INTEGER", false, true},
                                                       {"name", "TEXT", false, false},
                                                       {"note", "", true, false}}));
  EXPECT_EQ(d->objects[0].columns,
            (std::vector<DatabaseColumn>{{"a", "INT", false, true}, {"b", "BLOB", false, true}}));
  EXPECT_EQ(d->objects[4].columns.size(), 2u);
  EXPECT_EQ(d->objects[5].table_name, "alpha");
  EXPECT_TRUE(d->objects[5].columns.empty());
}

TEST(DatabaseSchema, RowBounds) {
  TempProject p;
  std::string sql;
  for (int i = 0; i < 60; ++i) sql += "CREATE TABLE t" + std::to_string(100 + i) + "(x);";
  make_db(p.root() / "many.sqlite", sql);
  std::string wide = "CREATE TABLE wide(";
  for (int i = 0; i < 80; ++i) wide += (i ? ", c" : "c") + std::to_string(i);
  make_db(p.root() / "wide.db", wide + ");");

  const auto many = p.read("many.sqlite");
  const auto* d = as<FilePreview::Database>(many);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->objects.size(), 51u);  // the 51st row stays in the list
  EXPECT_TRUE(d->has_more);
  EXPECT_EQ(d->objects.back().name, "t150");

  const auto w = p.read("wide.db");
  const auto* wd = as<FilePreview::Database>(w);
  ASSERT_NE(wd, nullptr);
  ASSERT_EQ(wd->objects.size(), 1u);
  ASSERT_EQ(wd->objects[0].columns.size(), 50u);
  EXPECT_EQ(wd->objects[0].columns.back().name, "c49");
}

TEST(DatabaseSchema, BrokenViewHasNoColumns) {
  TempProject p;
  make_db(p.root() / "v.db",
          "CREATE TABLE gone(x); CREATE VIEW lost AS SELECT x FROM gone; DROP TABLE gone;"
          "CREATE TABLE kept(y);");
  const auto r = p.read("v.db");
  const auto* d = as<FilePreview::Database>(r);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->objects.size(), 2u);
  EXPECT_EQ(d->objects[1].name, "lost");
  EXPECT_TRUE(d->objects[1].columns.empty());
  EXPECT_EQ(d->objects[0].columns.size(), 1u);
}

TEST(DatabaseSchema, UriEncodingAndAwkwardNames) {
  EXPECT_EQ(files::database_uri("/a b/c#d?e%f.db"),
            "file:/a%20b/c%23d%3Fe%25f.db?mode=ro&immutable=1");
  EXPECT_EQ(files::database_uri("/x/caf\xc3\xa9~_-.:"),
            "file:/x/caf%C3%A9~_-.:?mode=ro&immutable=1");
  TempProject p;
  make_db(p.root() / "my data#1.db", "CREATE TABLE t(x);");
  const auto r = p.read("my data#1.db");
  const auto* d = as<FilePreview::Database>(r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->path, "my data#1.db");
}

// Files with the SQLite header that SQLite cannot list are judged like any other file.
TEST(DatabaseSchema, FailuresFallBackToTheOtherTests) {
  TempProject p;
  std::string garbage = std::string("SQLite format 3\0", 16) + std::string(8192, '\x5a');
  p.write("garbage.db", garbage);
  p.write("garbage.bin.txt", garbage);
  make_db(p.root() / "good.db", "CREATE TABLE t(x);");
  // A schema row whose SQL does not parse.
  make_db(p.root() / "corrupt.db",
          "CREATE TABLE t(x); PRAGMA writable_schema = ON;"
          "UPDATE sqlite_schema SET sql = 'CREATE TABLE t(x' WHERE name = 't';");
  p.sparse("huge.db", std::string("SQLite format 3\0", 16), 70'000'000);

  const auto g = p.read("garbage.db");
  EXPECT_NE(as<FilePreview::Binary>(g), nullptr);
  const auto gt = p.read("garbage.bin.txt");  // the header has a zero byte
  EXPECT_NE(as<FilePreview::Binary>(gt), nullptr);
  const auto c = p.read("corrupt.db");
  EXPECT_NE(as<FilePreview::Binary>(c), nullptr);
  const auto h = p.read("huge.db");
  const auto* t = as<FilePreview::TooLarge>(h);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->limit, 67'108'864u);
  EXPECT_EQ(t->size, 70'000'000u);
}

// Names SQLite hands back as stored: an object or table name that is not UTF-8 fails the
// listing as a failed read does (the file is then judged like any other); a column name or
// declared type that is not UTF-8 only empties its own object's columns.
TEST(DatabaseSchema, NamesThatAreNotUtf8) {
  TempProject p;
  const std::string bad = "bad\xFFname";
  make_db(p.root() / "table.db", "CREATE TABLE ok(a); CREATE TABLE \"" + bad + "\"(b);");
  make_db(p.root() / "index.db", "CREATE TABLE ok(a); CREATE INDEX \"" + bad + "\" ON ok(a);");
  make_db(p.root() / "cols.db", "CREATE TABLE a(\"" + bad + "\" INT, x); CREATE TABLE b(y \"" +
                                    bad + "\"); CREATE TABLE c(z TEXT);");
  for (const char* name : {"table.db", "index.db"}) {
    const auto r = p.read(name);
    EXPECT_NE(as<FilePreview::Binary>(r), nullptr) << name;
  }
  const auto r = p.read("cols.db");
  const auto* d = as<FilePreview::Database>(r);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->objects.size(), 3u);
  EXPECT_TRUE(d->objects[0].columns.empty());
  EXPECT_TRUE(d->objects[1].columns.empty());
  EXPECT_EQ(d->objects[2].columns, (std::vector<DatabaseColumn>{{"z", "TEXT", true, false}}));
}

// Immutable mode takes no locks: a writer holding the database does not block the listing, and
// the listing leaves the file and its directory as they were.
TEST(DatabaseSchema, LockedByAWriterAndNothingWritten) {
  TempProject p;
  const auto path = p.root() / "busy.db";
  make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(2);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const std::string before = slurp(path);
  std::size_t files_before = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.root())) ++files_before;

  const auto start = std::chrono::steady_clock::now();
  const auto r = p.read("busy.db");
  // A listing that asked for a lock would be refused at once (no busy wait is set), so the
  // answer below shows that none was taken; this only bounds a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  const auto* d = as<FilePreview::Database>(r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->objects.size(), 1u);
  EXPECT_EQ(slurp(path), before);
  std::size_t files_after = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.root())) ++files_after;
  EXPECT_EQ(files_after, files_before);  // no journal or WAL files appeared
  sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// A small file of views that double at every level: preparing one expands it past any memory.
// Listings of it at once hold no more than the shared bound: SQLite's own count, on which the
// heap limit stands, never passes the limit, the process's resident memory grows by no more
// than the heap's region, and a wave leaves nothing held, so a second one costs no more. (How
// far each wave gets before it is stopped depends on the machine's speed; the bounds do not.)
TEST(DatabaseSchema, LongSixteenListingsOfNestedViewsAtOnce) {
  TempProject p;
  std::string sql = "CREATE TABLE t(a, b, c);CREATE VIEW v0 AS SELECT * FROM t;";
  for (int i = 1; i <= 40; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT * FROM " + prev +
           " UNION ALL SELECT * FROM " + prev + ";";
  }
  // Made by the sqlite3 program: SQLite in this process starts with the listing's own rules.
  const fs::path db = p.root() / "views.db";
  std::ofstream(p.root() / "make.sql") << sql;
  ASSERT_EQ(
      std::system(
          ("sqlite3 '" + db.string() + "' < '" + (p.root() / "make.sql").string() + "'").c_str()),
      0);
  ASSERT_LE(fs::file_size(db), 16'384u);
  auto wave = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> listed{0};
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        if (files::list_database(db.string(), "views.db", fs::file_size(db))) ++listed;
      });
    for (auto& t : threads) t.join();
    return listed.load();
  };
  const std::size_t before = status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  wave();
  const std::size_t first_peak = status_kib("VmHWM");
  const std::size_t after_first = status_kib("VmRSS");
  // SQLite is set up by the first listing; from then on its count is there to read.
  const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
  ASSERT_GT(limit, 0);
  const sqlite3_int64 held = sqlite3_memory_used();
  const sqlite3_int64 first_high = sqlite3_memory_highwater(1);  // and starts again
  std::ofstream("/proc/self/clear_refs") << "5";
  wave();
  const std::size_t second_peak = status_kib("VmHWM");
  const sqlite3_int64 second_high = sqlite3_memory_highwater(1);
  std::printf(
      "resident KiB: %zu before, peak %zu, %zu after a wave, peak %zu in a second wave; SQLite "
      "bytes: peaks %lld and %lld of %lld, %lld held between the waves\n",
      before, first_peak, after_first, second_peak, static_cast<long long>(first_high),
      static_cast<long long>(second_high), static_cast<long long>(limit),
      static_cast<long long>(held));
  EXPECT_LE(first_high, limit);
  EXPECT_LE(second_high, limit);
  EXPECT_EQ(sqlite3_memory_used(), held) << "a wave of listings left memory held";
  // The region the listings' memory is cut from (256 MiB), and room for the threads.
  EXPECT_LT(first_peak - before, std::size_t{300} << 10);
  EXPECT_LT(second_peak - before, std::size_t{300} << 10);
}

}  // namespace
}  // namespace velomink::workspace::test
