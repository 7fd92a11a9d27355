// A paired app that asks for large files and does not read the answers: the real binary keeps
// the finished answers that wait to be sent within their bound, and answers again once the app
// reads.

#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::WorkspaceRequest;

// VmRSS of a process in MiB; 0 once it is gone.
double rss_mib(pid_t pid) {
  return static_cast<double>(status_kib(pid, "VmRSS")) / 1024.0;
}

TEST(SessionAnswerMemoryE2e, LongAnswersTheAppDoesNotReadStayBoundedAndFlowOnceItReads) {
  LiveApp s;
  // Under ASan the allocator's quarantine of freed memory is kept small, so that what is
  // measured is the program's.
  ASSERT_NO_FATAL_FAILURE(
      s.start_with({{"ASAN_OPTIONS", "quarantine_size_mb=8:malloc_context_size=5"}}));
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  {
    std::ofstream text(s.project / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 499 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }

  // The program's sends stop going anywhere; the app asks for the file 400 times, answers of
  // about 195 MB in all.
  const double before = rss_mib(s.cli->pid());
  s.relay.set_cli_read_paused(true);
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = std::to_string(i);
    r.project_id = s.project_id;
    r.deadline_unix_ms = now_unix_ms() + 300'000;
    r.operation.value = WorkspaceRequest::ReadFile{"big.txt", 524'288};
    s.send(PlainMsg{std::move(r)});
  }
  // Within the send time limit (10 s), after which the program would connect again.
  double peak = before;
  for (const auto until = Clock::now() + 8s; Clock::now() < until;) {
    peak = std::max(peak, rss_mib(s.cli->pid()));
    std::this_thread::sleep_for(100ms);
  }
  std::cout << fmt::format("[ memory   ] RSS {:.0f} MiB before the requests, peak {:.0f} MiB\n",
                           before, peak);
  EXPECT_LT(peak - before, 128.0);

  // The app reads again: answers come, whole.
  s.relay.set_cli_read_paused(false);
  std::set<std::string> answered;
  EXPECT_TRUE(s.until(
      [&](const PlainMsg& m) {
        if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>()) {
          EXPECT_TRUE(r->result.ok()) << r->request_id;
          answered.insert(r->request_id);
        }
        return answered.size() >= 20;
      },
      2000, 90s))
      << answered.size() << " answered";

  ::kill(s.cli->pid(), SIGTERM);
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
