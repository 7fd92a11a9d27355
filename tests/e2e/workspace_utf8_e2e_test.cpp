// Outside text that is not UTF-8, end to end with the real binary: the test app decodes every
// response strictly, so a name that reached the wire as is would fail to decode here. A SQLite
// table named with a byte that is not UTF-8 fails the listing (the file is then a binary file);
// a column named so only empties that table's columns; a file name in a listing and in a search
// comes with U+FFFD in place of the invalid bytes.

#include <sqlite3.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using protocol::FilePreview;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

const std::string kBadName =
    "bad\xFF"
    "name";
const std::string kShownName =
    "bad\xEF\xBF\xBD"
    "name";

void make_db(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// A live session with the workspace capability, ready for requests.
struct WorkspaceSession {
  LiveApp s;
  std::string project_id;
  int next_id = 0;

  void start() {
    ASSERT_NO_FATAL_FAILURE(s.start());
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState,
                          protocol::Capability::SnapshotRecovery, protocol::Capability::CliMetadata,
                          protocol::Capability::WorkspaceRpc};
    s.send(PlainMsg{hello});
    s.send(PlainMsg{protocol::ResumeV2{}});
    std::optional<protocol::CliMetadata> metadata;
    ASSERT_TRUE(s.until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata->project_id);
    project_id = *metadata->project_id;
  }

  // Sends the operation and waits for the response with its id. A response that the test app
  // could not decode ends `until` with a failure, so it never comes back as a value.
  std::optional<protocol::WorkspaceResult> ask(WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope request;
    request.request_id = "utf8-" + std::to_string(++next_id);
    request.project_id = project_id;
    request.deadline_unix_ms = now_unix_ms() + 60'000;
    request.operation.value = std::move(op);
    s.send(PlainMsg{request});
    std::optional<protocol::WorkspaceResult> got;
    s.until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::WorkspaceResponseEnvelope>();
          x && x->request_id == request.request_id)
        got = x->result;
      return got.has_value();
    });
    return got;
  }

  void end() {
    s.type("exit 0\r");
    std::optional<PlainMsg::ProcessExit> exit;
    EXPECT_TRUE(s.until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<PlainMsg::ProcessExit>()) exit = *x;
      return exit.has_value();
    }));
    auto st = s.wait_exit();
    ASSERT_TRUE(st) << s.cli->output();
    EXPECT_EQ(st->code, 0) << s.cli->output();
  }
};

template <class T>
const T* ok_as(const std::optional<protocol::WorkspaceResult>& r) {
  if (!r || !r->ok()) return nullptr;
  return std::get_if<T>(&std::get<WorkspaceResponse>(r->value).value);
}

TEST(WorkspaceUtf8E2e, SqliteNamesThatAreNotUtf8) {
  WorkspaceSession w;
  make_db(w.s.project / "table.db",
          "CREATE TABLE good(a INT); CREATE TABLE \"" + kBadName + "\"(b);");
  make_db(w.s.project / "column.db", "CREATE TABLE t(\"" + kBadName +
                                         "\" INT, c TEXT); CREATE TABLE u(d \"" + kBadName +
                                         "\"); CREATE TABLE v(e INT);");
  ASSERT_NO_FATAL_FAILURE(w.start());

  // A table name that is not UTF-8 fails the listing as a whole: the file is judged like any
  // other file, a binary one.
  auto table =
      w.ask(WorkspaceRequest::ReadFile{"table.db", 65536, protocol::ImageVariant::Thumbnail});
  ASSERT_TRUE(table) << "no response the app could decode";
  const auto* preview = ok_as<FilePreview>(table);
  ASSERT_NE(preview, nullptr);
  const auto* binary = std::get_if<FilePreview::Binary>(&preview->value);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->path, "table.db");

  // A column name or declared type that is not UTF-8 empties that table's columns only.
  auto column =
      w.ask(WorkspaceRequest::ReadFile{"column.db", 65536, protocol::ImageVariant::Thumbnail});
  ASSERT_TRUE(column) << "no response the app could decode";
  preview = ok_as<FilePreview>(column);
  ASSERT_NE(preview, nullptr);
  const auto* db = std::get_if<FilePreview::Database>(&preview->value);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->objects.size(), 3u);
  EXPECT_EQ(db->objects[0].name, "t");
  EXPECT_TRUE(db->objects[0].columns.empty());
  EXPECT_EQ(db->objects[1].name, "u");
  EXPECT_TRUE(db->objects[1].columns.empty());
  EXPECT_EQ(db->objects[2].name, "v");
  EXPECT_EQ(db->objects[2].columns,
            (std::vector<protocol::DatabaseColumn>{{"e", "INT", true, false}}));
  ASSERT_NO_FATAL_FAILURE(w.end());
}

TEST(WorkspaceUtf8E2e, FileNamesThatAreNotUtf8InAListingAndASearch) {
  WorkspaceSession w;
  std::filesystem::create_directory(w.s.project / "dir");
  { std::ofstream(w.s.project / "dir" / kBadName) << "x"; }
  { std::ofstream(w.s.project / "dir" / "plain.txt") << "y"; }
  ASSERT_NO_FATAL_FAILURE(w.start());

  auto listed = w.ask(WorkspaceRequest::ListDirectory{"dir", 0, 50});
  ASSERT_TRUE(listed) << "no response the app could decode";
  const auto* page = ok_as<protocol::DirectoryPage>(listed);
  ASSERT_NE(page, nullptr);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& e : page->entries) names.emplace_back(e.name, e.path);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {kShownName, "dir/" + kShownName}, {"plain.txt", "dir/plain.txt"}}));

  auto found = w.ask(WorkspaceRequest::SearchFiles{"name", 50});
  ASSERT_TRUE(found) << "no response the app could decode";
  const auto* results = ok_as<protocol::FileSearchPage>(found);
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->entries.size(), 1u);
  EXPECT_EQ(results->entries[0].name, kShownName);
  EXPECT_EQ(results->entries[0].path, "dir/" + kShownName);
  ASSERT_NO_FATAL_FAILURE(w.end());
}

}  // namespace
}  // namespace velomink::e2e
