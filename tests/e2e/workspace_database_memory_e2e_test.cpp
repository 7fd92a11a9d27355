// Database previews end to end with the real binary: sixteen previews at once of a small file
// of views that double at every level, and a second wave after them, hold no more than the
// listings' shared bound in the program's resident memory.

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::FilePreview;
using protocol::WorkspaceRequest;

constexpr std::size_t kBoundKib = 300 * 1024;  // what the listings may add, together
constexpr std::size_t kKillKib = 2 * 1024 * 1024;

TEST(WorkspaceDatabaseMemoryE2e, LongTwoWavesOfSixteenPreviewsOfNestedViews) {
  LiveApp s;
  std::string sql = "CREATE TABLE t(a, b, c);CREATE VIEW v0 AS SELECT * FROM t;";
  for (int i = 1; i <= 40; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT * FROM " + prev +
           " UNION ALL SELECT * FROM " + prev + ";";
  }
  const auto dir = s.project.path();
  std::ofstream(dir.parent_path() / "views.sql") << sql;
  ASSERT_EQ(std::system(("sqlite3 '" + (dir / "views.db").string() + "' < '" +
                         (dir.parent_path() / "views.sql").string() + "'")
                            .c_str()),
            0);

  // Under ASan the allocator keeps freed memory in a quarantine; kept small, what is measured
  // is the program's own.
  ASSERT_NO_FATAL_FAILURE(
      s.start_with({{"ASAN_OPTIONS", "quarantine_size_mb=8:malloc_context_size=5"}}));
  const pid_t pid = s.cli->pid();
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  // The shell's ticks keep the test app's connection talking while the listings run.
  s.type("while :; do echo tick; sleep 1; done\r");

  RssKiller sampler(pid, kKillKib);

  constexpr int kRequests = 16;
  auto wave = [&](int n) {
    for (int i = 0; i < kRequests; ++i) {
      protocol::WorkspaceRequestEnvelope r;
      r.request_id = "db-" + std::to_string(n) + "-" + std::to_string(i);
      r.project_id = s.project_id;
      r.deadline_unix_ms = now_unix_ms() + 600'000;
      r.operation.value =
          WorkspaceRequest::ReadFile{"views.db", 1u << 20, protocol::ImageVariant::Thumbnail};
      s.send(PlainMsg{std::move(r)});
    }
    int answered = 0;
    const auto deadline = Clock::now() + 120s;
    while (answered < kRequests && Clock::now() < deadline) {
      auto m = s.next();
      if (!m) break;
      if (const auto* x = m->get_if<protocol::WorkspaceResponseEnvelope>()) {
        ++answered;
        EXPECT_TRUE(x->result.ok()) << x->request_id;
      }
    }
    return answered;
  };
  const std::size_t before = status_kib(pid, "VmRSS");
  const int first = wave(1);
  const std::size_t first_peak = status_kib(pid, "VmHWM");
  const std::size_t after_first = status_kib(pid, "VmRSS");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const int second = wave(2);
  const std::size_t second_peak = status_kib(pid, "VmHWM");
  const std::size_t after_second = status_kib(pid, "VmRSS");
  const std::size_t killed_at_kib = sampler.stop();

  ASSERT_EQ(killed_at_kib, 0u) << "resident memory reached " << killed_at_kib / 1024 << " MiB";
  std::cout << "[ memory   ] resident MiB: " << before / 1024 << " before, peak "
            << first_peak / 1024 << ", " << after_first / 1024 << " after 16 previews, peak "
            << second_peak / 1024 << ", " << after_second / 1024 << " after 16 more\n";
  ASSERT_EQ(first, kRequests) << s.session_log();
  ASSERT_EQ(second, kRequests) << s.session_log();
  EXPECT_LT(first_peak - before, kBoundKib);
  EXPECT_LT(second_peak - before, kBoundKib);
  // What a wave keeps once it is answered, with a margin taken from the bound: a wave that kept
  // its listings would keep a good part of it; the allocator's own keeping varies with the
  // machine's timing.
  EXPECT_LT(after_second, after_first + kBoundKib / 8);

  s.type("\x03");
  s.type("exit 0\r");
  EXPECT_TRUE(
      s.until([](const PlainMsg& m) { return m.get_if<PlainMsg::ProcessExit>() != nullptr; }));
  const auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.local_output();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e
