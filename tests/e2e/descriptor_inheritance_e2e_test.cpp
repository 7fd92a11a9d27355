// What the programs a live session starts inherit: the session's child, a git hook run by a
// commit the app asks for, and the workspace shell each see only their standard streams (and
// the pipes git gives its hook as those), never the relay connection, the log or anything
// else the program holds open. Each is a compiled probe that lists its descriptors.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"
#include "pty/process.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;

// A copy of the probe at `path`; it writes its listing to `path` + ".fds".
void install_probe(const fs::path& path) {
  fs::copy_file(VELOMINK_FD_PROBE, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

// The listing the probe at `path` wrote, once it is there (at most `limit`).
std::optional<std::string> listing_of(const fs::path& path, std::chrono::milliseconds limit = 15s) {
  const fs::path file = path.string() + ".fds";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The descriptor numbers of a listing ("<fd> <target>" lines), in order, space-separated.
std::string numbers(const std::string& listing) {
  std::istringstream in(listing);
  std::string line;
  std::vector<int> fds;
  while (std::getline(in, line)) fds.push_back(std::stoi(line));
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  pty::CommandBuilder cmd("git");
  cmd.args(args).cwd(repo);
  auto r = pty::run_process(cmd);
  ASSERT_TRUE(r && r->exit().success()) << (r ? r->err : r.error().error().one_line());
}

template <class T>
std::optional<T> wait_for_msg(LiveApp& s) {
  std::optional<T> got;
  s.until([&](const PlainMsg& m) {
    if (const auto* x = m.get_if<T>()) got = *x;
    return got.has_value();
  });
  return got;
}

std::optional<protocol::WorkspaceResponseEnvelope> request(LiveApp& s,
                                                           const std::string& project_id,
                                                           const std::string& id,
                                                           protocol::WorkspaceRequest::Variant op) {
  protocol::WorkspaceRequestEnvelope envelope;
  envelope.request_id = id;
  envelope.project_id = project_id;
  envelope.deadline_unix_ms = now_unix_ms() + 60'000;
  envelope.operation.value = std::move(op);
  s.send(PlainMsg{envelope});
  std::optional<protocol::WorkspaceResponseEnvelope> got;
  s.until([&](const PlainMsg& m) {
    if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>(); r && r->request_id == id)
      got = *r;
    return got.has_value();
  });
  return got;
}

TEST(DescriptorInheritanceE2e, SessionChildGitHookAndWorkspaceShellSeeOnlyTheirStandardStreams) {
  LiveApp s;
  TempDir probes;
  const fs::path child = probes / "session-child";
  const fs::path shell = probes / "workspace-shell";
  const fs::path hook = s.project / ".git/hooks/pre-commit";
  install_probe(child);
  install_probe(shell);
  ASSERT_NO_FATAL_FAILURE(git(s.project.path(), {"init", "-q"}));
  install_probe(hook);
  { std::ofstream(s.project / "tracked.txt") << "content\n"; }
  ASSERT_NO_FATAL_FAILURE(git(s.project.path(), {"add", "tracked.txt"}));

  ASSERT_NO_FATAL_FAILURE(s.start_target({"tool", "probe", "--cmd", child.string()},
                                         {{"SHELL", shell.string()},
                                          {"GIT_AUTHOR_NAME", "Probe"},
                                          {"GIT_AUTHOR_EMAIL", "probe@example.invalid"},
                                          {"GIT_COMMITTER_NAME", "Probe"},
                                          {"GIT_COMMITTER_EMAIL", "probe@example.invalid"}}));
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::CliMetadata, protocol::Capability::WorkspaceRpc};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  auto metadata = wait_for_msg<protocol::CliMetadata>(s);
  ASSERT_TRUE(metadata && metadata->project_id);

  // The session's child, started in the program's pseudo-terminal.
  auto listed = listing_of(child);
  ASSERT_TRUE(listed) << s.local_output();
  EXPECT_EQ(numbers(*listed), "0 1 2") << *listed;

  // A pre-commit hook: git, started by the workspace service while the relay connection is
  // open, starts the hook.
  auto committed = request(s, *metadata->project_id, "commit-1",
                           protocol::WorkspaceRequest::GitCommit{
                               .message = "probe", .amend = false, .push_after = false});
  ASSERT_TRUE(committed);
  EXPECT_TRUE(committed->result.ok());
  listed = listing_of(hook);
  ASSERT_TRUE(listed) << s.session_log();
  EXPECT_EQ(numbers(*listed), "0 1 2") << *listed;
  EXPECT_EQ(listed->find("socket:"), std::string::npos) << *listed;

  // The workspace shell, started in a pseudo-terminal of its own.
  auto created = request(s, *metadata->project_id, "shell-1",
                         protocol::WorkspaceRequest::ShellCreate{.cols = 80, .rows = 24});
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->result.ok());
  listed = listing_of(shell);
  ASSERT_TRUE(listed) << s.session_log();
  EXPECT_EQ(numbers(*listed), "0 1 2") << *listed;

  // A line lets the session's child end, and the session with it.
  s.type("\r");
  EXPECT_TRUE(wait_for_msg<PlainMsg::ProcessExit>(s));
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

}  // namespace
}  // namespace velomink::e2e
