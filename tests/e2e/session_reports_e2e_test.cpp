// What a live session of the real binary reports besides the terminal: a workspace request is
// answered, a hello without the mandatory capability is refused, `cli_status` comes every 3 s and
// counts the child's whole process tree, the diagnostic lines of the session log (keystrokes only
// with VELOMINK_TERMINAL_DEBUG), and the end of a session whose output reader is stuck while the
// app is gone.

#include <signal.h>

#include <fmt/format.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

template <class T>
std::optional<T> wait_for_msg(LiveApp& s, int limit = 400) {
  std::optional<T> got;
  s.until(
      [&](const PlainMsg& m) {
        if (const auto* x = m.get_if<T>()) got = *x;
        return got.has_value();
      },
      limit);
  return got;
}

void end_session(LiveApp& s) {
  s.type("exit 0\r");
  EXPECT_TRUE(wait_for_msg<PlainMsg::ProcessExit>(s));
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

// The hex preview the session log gives of bytes.
std::string hex_preview(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

TEST(SessionReportsE2e, AWorkspaceRequestListsTheProject) {
  LiveApp s;
  { std::ofstream(s.project / "alpha.txt") << "twelve bytes"; }
  std::filesystem::create_directory(s.project / "sub");
  ASSERT_NO_FATAL_FAILURE(s.start());

  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::CliMetadata, protocol::Capability::WorkspaceRpc};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  auto metadata = wait_for_msg<protocol::CliMetadata>(s);
  ASSERT_TRUE(metadata);
  ASSERT_TRUE(metadata->project_id);

  protocol::WorkspaceRequestEnvelope request;
  request.request_id = "list-1";
  request.project_id = *metadata->project_id;
  request.deadline_unix_ms = now_unix_ms() + 60'000;
  request.operation.value =
      protocol::WorkspaceRequest::ListDirectory{.path = "", .offset = 0, .limit = 50};
  s.send(PlainMsg{request});
  auto response = wait_for_msg<protocol::WorkspaceResponseEnvelope>(s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, "list-1");
  EXPECT_EQ(response->project_id, *metadata->project_id);
  ASSERT_TRUE(response->result.ok());
  const auto* page = std::get_if<protocol::DirectoryPage>(
      &std::get<protocol::WorkspaceResponse>(response->result.value).value);
  ASSERT_NE(page, nullptr);
  std::map<std::string, const protocol::DirectoryEntry*> by_name;
  for (const auto& entry : page->entries) by_name[entry.name] = &entry;
  ASSERT_TRUE(by_name.contains("alpha.txt") && by_name.contains("sub"));
  EXPECT_FALSE(by_name["alpha.txt"]->is_directory);
  EXPECT_EQ(by_name["alpha.txt"]->size, 12u);
  EXPECT_TRUE(by_name["sub"]->is_directory);
  // Every executed request has its line in the session log.
  EXPECT_TRUE(s.log_shows("workspace_request op=list_directory elapsed_ms=")) << s.session_log();

  // A request naming another project is refused with the same ids, and the session goes on.
  request.request_id = "list-2";
  request.project_id = "0123456789abcdef0123456789abcdef";
  s.send(PlainMsg{request});
  response = wait_for_msg<protocol::WorkspaceResponseEnvelope>(s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, "list-2");
  EXPECT_FALSE(response->result.ok());
  ASSERT_NO_FATAL_FAILURE(end_session(s));
}

TEST(SessionReportsE2e, AHelloWithoutTerminalStateIsRefusedAndTheSessionGoesOn) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  std::optional<PlainMsg> answer;
  ASSERT_TRUE(s.until([&](const PlainMsg& m) {
    if (m.kind() == K::ProtocolRejectV2 || m.kind() == K::HelloAckV2) answer = m;
    return answer.has_value();
  }));
  const auto* reject = answer->get_if<protocol::ProtocolRejectV2>();
  ASSERT_NE(reject, nullptr) << answer->kind_name();
  EXPECT_NE(reject->reason.find("TerminalState"), std::string::npos) << reject->reason;
  EXPECT_EQ(reject->supported_versions, std::vector<std::uint16_t>{2});
  EXPECT_TRUE(s.log_shows("protocol negotiation rejected: ")) << s.session_log();

  // A complete hello afterwards is accepted.
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_NO_FATAL_FAILURE(end_session(s));
}

TEST(SessionReportsE2e, CliStatusComesEveryThreeSecondsAndCountsAGrandchildsMemoryLong) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  auto baseline = wait_for_msg<protocol::CliStatus>(s);
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->process_name, "/bin/sh");
  // tail keeps all of a line-less input until its end: 50 MiB held by the shell's grandchild.
  s.type("(head -c 50m /dev/zero; sleep 30) | tail > /dev/null\r");

  constexpr std::uint64_t kGrowth = 45ull << 20;
  std::vector<protocol::CliStatus> samples{*baseline};
  while (samples.size() < 5 && samples.back().memory_bytes < baseline->memory_bytes + kGrowth) {
    auto next = wait_for_msg<protocol::CliStatus>(s);
    ASSERT_TRUE(next);
    samples.push_back(*next);
  }
  EXPECT_GE(samples.back().memory_bytes, baseline->memory_bytes + kGrowth)
      << "baseline " << baseline->memory_bytes << ", last " << samples.back().memory_bytes;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const auto gap = samples[i].collected_at_unix_ms - samples[i - 1].collected_at_unix_ms;
    // Every three seconds: a loaded machine only stretches a gap, so the lower bound holds;
    // the upper one only catches a timer that stopped or fell far behind.
    EXPECT_GE(gap, 2'000u) << i;
    EXPECT_LE(gap, 30'000u) << i;
    EXPECT_EQ(samples[i].rx_bytes_per_sec, 0u);
  }

  s.type("\x03");  // interrupt the pipeline
  ASSERT_NO_FATAL_FAILURE(end_session(s));
}

TEST(SessionReportsE2e, WithTerminalDebugTheLogHasTheInputAndPatchLines) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(
      s.start_target({"shell", "--cmd", "/bin/sh"}, {{"VELOMINK_TERMINAL_DEBUG", ""}}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  const std::string keys = "echo hel''lo\r";
  s.type(keys);
  ASSERT_TRUE(s.screen_shows("\nhello\n")) << s.screen();
  EXPECT_TRUE(
      s.log_shows(fmt::format("terminal_input_diag kind=shell stream=legacy input_seq=1 "
                              "decision=Accept bytes={} control=other raw_preview={}",
                              keys.size(), hex_preview(keys))))
      << s.session_log();
  EXPECT_TRUE(s.log_shows("terminal_patch_diag kind=shell bytes=")) << s.session_log();
  ASSERT_NO_FATAL_FAILURE(end_session(s));
}

TEST(SessionReportsE2e, ACodexSessionLogsDiagnosticsButNoKeystrokes) {
  LiveApp s;
  // The stand-in for the agent: a shell under the name the codex kind starts.
  const auto bin = s.project / "bin";
  std::filesystem::create_directory(bin);
  { std::ofstream(bin / "codex") << "#!/bin/sh\nexec /bin/sh -i\n"; }
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(
      s.start_target({"codex"}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                 {"VELOMINK_TERMINAL_DEBUG", std::nullopt}}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());

  // A secret typed with echo off, as at a password prompt: it is never shown, so only an input
  // line could put it into the log.
  s.type("stty -echo; echo RE''ADY; read pw; stty echo; echo DO''NE\r");
  ASSERT_TRUE(s.screen_shows("\nREADY")) << s.screen();
  const std::string secret = "hunter2zz";
  s.type(secret + "\r");
  ASSERT_TRUE(s.screen_shows("\nDONE")) << s.screen();
  EXPECT_TRUE(
      s.log_shows("terminal_input_diag kind=codex stream=legacy input_seq=2 decision=Accept "
                  "bytes=10 control=other raw_preview=hidden"))
      << s.session_log();
  EXPECT_TRUE(s.log_shows("terminal_patch_diag kind=codex bytes=")) << s.session_log();
  ASSERT_NO_FATAL_FAILURE(end_session(s));
  const std::string log = s.session_log();
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(hex_preview(secret)), std::string::npos);
}

// Kills the process whose id a file names, when the test ends.
struct KillFromPidFile {
  std::filesystem::path file;
  ~KillFromPidFile() {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
  }
};

TEST(SessionReportsE2e, ChildExitWithTheReaderBlockedAndTheAppGoneRestoresTheTerminalLong) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  // A process in a session of its own keeps the PTY open after the child and its process
  // group are gone, so the reader's read never ends.
  KillFromPidFile holder{s.project / "holder.pid"};
  s.type(
      "setsid sh -c 'echo $$ > holder.pid.tmp; mv holder.pid.tmp holder.pid; exec sleep 600' &\r");
  for (int i = 0; i < 2000 && !std::filesystem::exists(holder.file); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(holder.file)) << s.screen();
  ASSERT_NO_FATAL_FAILURE(s.app_leaves());

  s.type_locally("exit 0\r");
  // The program ends while the holder still keeps the PTY open: it does not wait for that read.
  // The ceiling only bounds a hang.
  auto st = s.cli->wait_exit(60s);
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
  {
    std::ifstream in(holder.file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid && pid > 1);
    EXPECT_EQ(::kill(pid, 0), 0) << "the holder had gone before the program ended";
  }
  const termios after = s.cli->modes();
  EXPECT_EQ(after.c_lflag, s.before.c_lflag);
  EXPECT_EQ(after.c_iflag, s.before.c_iflag);
  EXPECT_EQ(after.c_oflag, s.before.c_oflag);
  EXPECT_NE(
      s.session_log().find(
          "PTY output thread still blocked after child exit; detaching to restore local terminal"),
      std::string::npos)
      << s.session_log();
}

}  // namespace
}  // namespace velomink::e2e
