// The real binary's GUI links when the GUI host closes each connection once: the relay-state
// report and the workspace shell's output that follow the close arrive on a new connection.

#include <string>

#include "e2e/live_session_support.hpp"
#include "gui_bridge/env.hpp"
#include "support/gui_host_double.hpp"
#include "support/scoped_env.hpp"

namespace velomink::e2e {
namespace {

using gui_bridge::GuiRelayStateKind;
using test_support::GuiHostDouble;
using test_support::HostConnection;
using test_support::ScopedEnv;
using Cmd = gui_bridge::GuiWorkspaceTerminalCommand;
using Ev = gui_bridge::GuiWorkspaceTerminalEvent;

// The relay-state lines of one connection until one carries `kind`.
bool state_arrives(HostConnection& conn, GuiRelayStateKind kind) {
  // Other states before `kind` are read and dropped, so a test need not know which ones come
  // first. The 10s limit applies to each read, and only a read that yields no state ends the loop
  // with false.
  for (;;) {
    auto state = conn.read_relay_state("st-secret", 10s);
    if (!state) return false;
    if (state->state == kind) return true;
  }
}

TEST(GuiBridgeReconnectE2e, EachRelayStateAfterTheHostClosedArrivesOnANewConnection) {
  GuiHostDouble state_host;
  ScopedEnv st_addr(gui_bridge::kStateAddrVar, state_host.address());
  ScopedEnv st_token(gui_bridge::kStateTokenVar, "st-secret");

  LiveApp s;
  // A fatal assertion inside a helper returns only from that helper; the wrapper makes the test
  // stop here too, before it waits on a program that did not start.
  ASSERT_NO_FATAL_FAILURE(s.start());
  auto first = state_host.accept(5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(state_arrives(*first, GuiRelayStateKind::syncing));
  first->close();
  // The next state is not triggered until the program has had a moment to notice the close;
  // without the pause it could still be written into the old connection.
  std::this_thread::sleep_for(100ms);

  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  auto second = state_host.accept(5s);
  ASSERT_TRUE(second) << "paired is not written into the closed connection";
  EXPECT_TRUE(state_arrives(*second, GuiRelayStateKind::paired));
  second->close();
  std::this_thread::sleep_for(100ms);

  ASSERT_NO_FATAL_FAILURE(s.app_leaves());
  auto third = state_host.accept(5s);
  ASSERT_TRUE(third) << "wait is not written into the closed connection";
  EXPECT_TRUE(state_arrives(*third, GuiRelayStateKind::wait));

  s.type_locally("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.local_output();
}

// Output events of one connection, appended, until `text` shows.
bool output_shows(HostConnection& conn, std::string& seen, std::string_view text) {
  // One deadline covers the whole wait, however many events arrive. It is checked between reads,
  // so the last read can run past it by its own 500ms.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The search runs over everything gathered so far because the text may be split between two
  // output events.
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto e = conn.read_non_heartbeat("wt-secret", 500ms);
    // A read that yields nothing is not a failure here: the shell may just be quiet, as during its
    // sleep.
    if (!e) continue;
    if (const auto* o = std::get_if<Ev::Output>(&e->value))
      seen.append(o->bytes.begin(), o->bytes.end());
  }
  return true;
}

TEST(GuiBridgeReconnectE2e, ShellOutputAfterTheHostClosedArrivesOnANewConnection) {
  GuiHostDouble gui_host;
  ScopedEnv wt_addr(gui_bridge::kWorkspaceTerminalAddrVar, gui_host.address());
  ScopedEnv wt_token(gui_bridge::kWorkspaceTerminalTokenVar, "wt-secret");
  ScopedEnv shell("SHELL", "/bin/sh");

  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata,
                        protocol::Capability::TerminalStreams};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  std::optional<std::string> project_id;
  // The shell request below needs the project id, which arrives in a CliMetadata message. The
  // assertion ends the test if none comes, so `*project_id` is never read empty.
  ASSERT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* meta = m.get_if<protocol::CliMetadata>()) project_id = meta->project_id;
    return project_id.has_value();
  }));
  s.send(PlainMsg{protocol::WorkspaceRequestEnvelope{
      "open-shell", *project_id, UINT64_MAX, std::nullopt,
      protocol::WorkspaceRequest{protocol::WorkspaceRequest::ShellCreate{80, 24}}}});

  auto first = gui_host.accept(5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->read_event("wt-secret"), Ev{Ev::Ready{}});
  // The host types a command whose result comes a moment later, and closes once it has seen
  // the command echoed: the result is the first event after the close.
  ASSERT_TRUE(first->send_command("wt-secret",
                                  Cmd{Cmd::Input{bytes_of("sleep 0.3; echo one-$((6*7))\r")}}));
  std::string seen;
  ASSERT_TRUE(output_shows(*first, seen, "echo one-$((6*7))")) << seen;
  first->close();

  auto second = gui_host.accept(5s);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->read_event("wt-secret"), Ev{Ev::Ready{}});
  // A fresh string keeps output of the first connection from counting for the second.
  std::string again;
  // The echoed command holds the unexpanded `one-$((6*7))`, so `one-42` can come only from the
  // shell having run it, after the 0.3s sleep.
  EXPECT_TRUE(output_shows(*second, again, "one-42"))
      << "the output after the close is lost: " << again;

  s.type_locally("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.local_output();
}

}  // namespace
}  // namespace velomink::e2e
