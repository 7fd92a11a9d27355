// A database file that would take the machine to list, previewed by the app through the real
// binary: the listing gives up within its budget, the preview answers the file as a failed
// listing, and the program's memory stays bounded.

#include <cstdio>
#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::FilePreview;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

// A table of 200 columns and twenty levels of views, each the union of two copies of the one
// below: a file of a few kilobytes whose views SQLite expands to 2^20 copies of the table's
// columns when it prepares a look at their columns.
void write_nested_views(const std::filesystem::path& db) {
  std::string sql = "CREATE TABLE t(";
  for (int c = 0; c < 200; ++c) sql += (c ? ", c" : "c") + std::to_string(c);
  sql += ");\nCREATE VIEW v0 AS SELECT * FROM t;\n";
  for (int n = 1; n <= 20; ++n)
    sql += "CREATE VIEW v" + std::to_string(n) + " AS SELECT * FROM v" + std::to_string(n - 1) +
           " UNION ALL SELECT * FROM v" + std::to_string(n - 1) + ";\n";
  const auto script = db.parent_path() / "views.sql";
  { std::ofstream(script) << sql; }
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::filesystem::remove(script);
}

constexpr std::size_t kKillKib = 1024 * 1024;  // 1 GiB: a listing without bounds passes it

TEST(WorkspaceInertE2e, NestedViewsAreAFailedListingWithinTheBudget) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(write_nested_views(s.project.path() / "views.db"));
  ASSERT_LT(std::filesystem::file_size(s.project.path() / "views.db"), 64u << 10);

  // Under ASan the allocator keeps freed memory in a quarantine; kept small, what is measured
  // is the program's own.
  ASSERT_NO_FATAL_FAILURE(
      s.start_with({{"ASAN_OPTIONS", "quarantine_size_mb=8:malloc_context_size=5"}}));
  const pid_t pid = s.cli->pid();
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::CliMetadata, protocol::Capability::WorkspaceRpc};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  ASSERT_NO_FATAL_FAILURE(s.wait_for_project_id());
  const std::size_t before = status_kib(pid, "VmHWM");

  // The sampler ends the program once it passes a gibibyte, so that a listing without bounds
  // fails the test without taking the machine's memory with it.
  RssKiller sampler(pid, kKillKib);

  protocol::WorkspaceRequestEnvelope r;
  r.request_id = "views";
  r.project_id = s.project_id;
  r.deadline_unix_ms = now_unix_ms() + 120'000;
  r.operation.value = WorkspaceRequest::ReadFile{"views.db", 1u << 20};
  const auto sent = Clock::now();
  s.send(PlainMsg{std::move(r)});
  std::optional<protocol::WorkspaceResult> answer;
  std::string stopped;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!answer && Clock::now() < deadline) {
    auto m = s.next();
    if (!m) {
      stopped = m.error().one_line();
      break;
    }
    if (const auto* x = m->get_if<protocol::WorkspaceResponseEnvelope>())
      if (x->request_id == "views") answer = x->result;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  const std::size_t peak = status_kib(pid, "VmHWM");
  const std::size_t killed_at_kib = sampler.stop();

  ASSERT_EQ(killed_at_kib, 0u) << "resident memory reached " << killed_at_kib / 1024 << " MiB";
  std::cout << "[ budget   ] answered in " << took.count() << " ms, peak RSS " << before / 1024
            << " -> " << peak / 1024 << " MiB\n";
  ASSERT_TRUE(answer) << stopped << "\n" << s.session_log();
  // The listing's own clock gives up 5 s from opening; a listing without it would not answer
  // within the minute above (nor stay within the memory below).
  EXPECT_LT(peak, before + 300 * 1024);
  // Not a listing: the file is judged as any other file that cannot be listed.
  if (answer->ok()) {
    const auto* preview =
        std::get_if<FilePreview>(&std::get<WorkspaceResponse>(answer->value).value);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(std::get_if<FilePreview::Database>(&preview->value), nullptr);
  }

  s.type("exit 0\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
