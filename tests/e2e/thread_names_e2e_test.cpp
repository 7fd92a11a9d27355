// The threads of a live session of the real binary, as the system's tools show them: the main
// thread keeps the program's name, and every other one, started by whichever part of the
// program, is named "vm-…", while the app runs workspace requests and a workspace shell, after
// the relay dropped the connection and the program came back, and after the app rejoined.

#include <fmt/format.h>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "support/threads.hpp"

namespace velomink::e2e {
namespace {

using protocol::WorkspaceRequest;

// Every thread but the main one is named "vm-…"; the main thread keeps the program's name, which
// is the process's own in ps and pkill.
void expect_all_named(pid_t pid, std::string_view when) {
  SCOPED_TRACE(when);
  const auto threads = test_support::threads_of(pid);
  ASSERT_GT(threads.size(), 1u);
  std::string all;
  for (const auto& t : threads) all += fmt::format(" {}:{}", t.tid, t.name);
  for (const auto& t : threads) {
    if (t.tid == pid) {
      EXPECT_EQ(t.name, "velomink") << all;
    } else {
      EXPECT_TRUE(t.name.starts_with("vm-")) << t.tid << " is named \"" << t.name << "\";" << all;
    }
  }
}

struct WorkspaceApp : LiveApp {
  std::set<std::string> answered;

  // Sends the request and waits for its answer.
  bool request(std::string id, WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = id;
    r.project_id = project_id;
    r.deadline_unix_ms = now_unix_ms() + 120'000;
    r.operation.value = std::move(op);
    send(PlainMsg{std::move(r)});
    return until([&](const PlainMsg& m) {
      if (const auto* a = m.get_if<protocol::WorkspaceResponseEnvelope>())
        answered.insert(a->request_id);
      return answered.contains(id);
    });
  }
};

TEST(ThreadNamesE2e, EveryThreadOfALiveSessionIsNamedAfterWhatItDoes) {
  WorkspaceApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::CliStatus; }));
  ASSERT_TRUE(s.request("list", WorkspaceRequest::ListDirectory{"", 0, 50}));
  ASSERT_TRUE(s.request("shell", WorkspaceRequest::ShellCreate{80, 24}));
  s.type("echo be''fore\r");
  ASSERT_TRUE(s.screen_shows("\nbefore")) << s.screen();
  ASSERT_NO_FATAL_FAILURE(expect_all_named(s.cli->pid(), "running"));

  // The relay drops the program, which comes back to the same room.
  s.relay.close_cli();
  ASSERT_TRUE(s.relay.wait_for_cli_joins(2, 10s)) << s.session_log();
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::CliStatus; }, 400, 15s));
  ASSERT_NO_FATAL_FAILURE(expect_all_named(s.cli->pid(), "after the relay dropped the program"));

  ASSERT_NO_FATAL_FAILURE(s.app_leaves());
  ASSERT_TRUE(s.app->rejoin(s.app_url()));
  ASSERT_TRUE(s.request("list-again", WorkspaceRequest::ListDirectory{"", 0, 50}));
  ASSERT_NO_FATAL_FAILURE(expect_all_named(s.cli->pid(), "after the app rejoined"));

  s.type("exit 0\r");
  const auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e
