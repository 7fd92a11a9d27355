// The main terminal and the session's end go ahead of a backlog of workspace answers: the app
// asks for many previews of a large file, which the output pacer (2 MiB/s, the app without
// compression) takes many seconds to send. A line typed meanwhile shows on the app's screen
// before the last of them; and when the child exits, or velomink is told to end, process_exit
// reaches the app before the backlog has gone, also when the relay had stopped reading and reads
// again just after the exit, and velomink ends without a warning about a link it closed itself.

#include <signal.h>

#include <fmt/format.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e::answer_backlog {
namespace {

using protocol::WorkspaceRequest;

// About 25 MB of answers (a text preview holds the whole file, which is just below the
// preview limit of 512 KiB), some 12 s of the pacer: far beyond the 5 s that the end gives the
// output task, and within the memory that finished answers may hold, so every one of them is
// made and waits.
constexpr int kPreviews = 48;

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Backlog {
  LiveApp s;
  int answers = 0;  // workspace responses the app has received

  void start() {
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
    std::ofstream text(s.project / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 511 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }

  // Receives one message, counting the answers among them.
  bool receive(const std::function<bool(const PlainMsg&)>& done, std::chrono::seconds limit) {
    return s.until(
        [&](const PlainMsg& m) {
          if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>()) {
            EXPECT_TRUE(r->result.ok()) << r->request_id;
            ++answers;
          }
          return done(m);
        },
        1'000'000, limit);
  }

  // The app asks for the previews, and reads on until the program has made every answer (its
  // log says so): they all wait to be sent, behind the few that have gone.
  void queue_answers() {
    for (int i = 0; i < kPreviews; ++i) {
      protocol::WorkspaceRequestEnvelope r;
      r.request_id = "preview-" + std::to_string(i);
      r.project_id = s.project_id;
      r.deadline_unix_ms = now_unix_ms() + 300'000;
      r.operation.value = WorkspaceRequest::ReadFile{"big.txt", 524'288};
      s.send(PlainMsg{std::move(r)});
    }
    ASSERT_TRUE(receive(
        [&](const PlainMsg&) {
          return occurrences(s.session_log(), "workspace_request op=") >= kPreviews;
        },
        120s))
        << "the answers were not all made:\n"
        << s.session_log();
    ASSERT_LT(answers, kPreviews / 2) << "the backlog left before the test could use it";
  }

  bool received_exit(std::optional<std::int32_t>& code) {
    bool exited = false;
    receive(
        [&](const PlainMsg& m) {
          if (const auto* x = m.get_if<PlainMsg::ProcessExit>()) {
            code = x->code;
            exited = true;
          }
          return exited;
        },
        60s);
    return exited;
  }
};

TEST(SessionAnswerBacklogE2e, LongATypedLineShowsBeforeTheQueuedAnswersHaveGone) {
  Backlog b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(b.queue_answers());
  b.s.type("echo marker-$((6*7))\r");
  ASSERT_TRUE(b.receive(
      [&](const PlainMsg&) { return b.s.screen().find("marker-42") != std::string::npos; }, 120s))
      << b.s.screen();
  EXPECT_LT(b.answers, kPreviews) << "the line's output came only after every queued answer";

  // The answers still waiting follow it.
  ASSERT_TRUE(b.receive([&](const PlainMsg&) { return b.answers >= kPreviews; }, 120s))
      << b.answers << " answers";
  b.s.type("exit\r");
  std::optional<std::int32_t> code;
  EXPECT_TRUE(b.received_exit(code));
  const auto st = b.s.wait_exit();
  ASSERT_TRUE(st) << b.s.local_output();
  EXPECT_EQ(st->code, 0);
}

enum class End { ChildExit, Sigterm, RelayReadsAgainAfterTheExit };

class SessionAnswerBacklogEndE2e : public ::testing::TestWithParam<End> {};

TEST_P(SessionAnswerBacklogEndE2e, LongProcessExitGoesAheadOfTheQueuedAnswers) {
  const End end = GetParam();
  Backlog b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(b.queue_answers());
  // A relay that stops reading: what the program sends piles up on the way.
  if (end == End::RelayReadsAgainAfterTheExit) b.s.relay.set_cli_read_paused(true);
  if (end == End::Sigterm) {
    ASSERT_EQ(::kill(b.s.cli->pid(), SIGTERM), 0);
  } else {
    b.s.type("exit 7\r");
  }
  if (end == End::RelayReadsAgainAfterTheExit) {
    EXPECT_TRUE(b.s.log_shows("child process /bin/sh exited", 30s)) << b.s.session_log();
    b.s.relay.set_cli_read_paused(false);
  }
  std::optional<std::int32_t> code;
  EXPECT_TRUE(b.received_exit(code)) << "no process_exit after " << b.answers << " answers";
  EXPECT_LT(b.answers, kPreviews);
  if (end != End::Sigterm) {
    EXPECT_EQ(code, std::optional<std::int32_t>(7));
  }
  const auto st = b.s.wait_exit();
  ASSERT_TRUE(st) << b.s.local_output();
  EXPECT_EQ(st->code, end == End::Sigterm ? 128 + SIGTERM : 0);
  // The session closed the connection itself: no send on it failed.
  EXPECT_EQ(b.s.session_log().find("relay send failed"), std::string::npos) << b.s.session_log();
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionAnswerBacklogEndE2e,
                         ::testing::Values(End::ChildExit, End::Sigterm,
                                           End::RelayReadsAgainAfterTheExit),
                         [](const ::testing::TestParamInfo<End>& e) {
                           switch (e.param) {
                             case End::ChildExit:
                               return std::string("ChildExit");
                             case End::Sigterm:
                               return std::string("Sigterm");
                             case End::RelayReadsAgainAfterTheExit:
                               break;
                           }
                           return std::string("RelayReadsAgainAfterTheExit");
                         });

}  // namespace
}  // namespace velomink::e2e::answer_backlog
