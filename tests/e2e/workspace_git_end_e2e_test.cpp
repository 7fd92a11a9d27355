// Git in the workspace with the real binary: a commit held for ever by its hook ends with the
// session (git, the hook and the message file all go), and a project whose directory name is
// not UTF-8 or ends in a blank is listed and gets a git status like any other.

#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A repository with one commit (which already ignores the session's own directory), and a
// staged change when asked.
void make_repository(const fs::path& dir, bool staged_change) {
  ASSERT_TRUE(run(fmt::format(
      "cd {} && git init -q && git config user.email t@example.com && "
      "git config user.name t && echo a > kept.txt && "
      "echo .velomink/ > .gitignore && git add kept.txt .gitignore && "
      "git commit -qm init{}",
      q(dir.string()), staged_change ? " && echo b > kept.txt && git add kept.txt" : "")));
}

// Processes of session `sid` still running (zombies count as ended).
std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& ent : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(ent.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) !=
        4)
      continue;
    if (session == sid && state != 'Z' && state != 'X')
      out.push_back(static_cast<pid_t>(std::stol(ent.path().filename().string())));
  }
  return out;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A live session whose app speaks the workspace protocol.
struct GitSession : LiveApp {
  std::optional<protocol::CliMetadata> metadata;
  int next_id = 0;

  // As LiveApp::start_target, for a project directory of the test's choosing.
  void start_in(const fs::path& dir,
                std::map<std::string, std::optional<std::string>> extra_env = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PS1", "$ "}, {"ENV", std::nullopt}};
    for (auto& [name, value] : extra_env) env[name] = value;
    cli.emplace(std::vector<std::string>{"shell", "--cmd", "/bin/sh", "--relay", relay.url(),
                                         "--project", dir.string()},
                std::move(env), pty::WinSize{30, 100, 0, 0});
    ASSERT_TRUE(cli->wait_for("Pairing URL:", 20s)) << cli->output();
    ASSERT_TRUE(cli->wait_for("\u2584", 10s)) << cli->output();
    ASSERT_NO_FATAL_FAILURE(join());
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState,
                          protocol::Capability::SnapshotRecovery, protocol::Capability::CliMetadata,
                          protocol::Capability::WorkspaceRpc};
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
    ASSERT_TRUE(until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata->project_id);
    project_id = *metadata->project_id;
  }

  std::string request(WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "git-end-" + std::to_string(++next_id);
    r.project_id = project_id;
    r.deadline_unix_ms = now_unix_ms() + 60'000;
    r.operation.value = std::move(op);
    send(PlainMsg{r});
    return r.request_id;
  }
  std::optional<protocol::WorkspaceResult> ask(WorkspaceRequest::Variant op) {
    const std::string id = request(std::move(op));
    std::optional<protocol::WorkspaceResult> got;
    until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::WorkspaceResponseEnvelope>(); x && x->request_id == id)
        got = x->result;
      return got.has_value();
    });
    return got;
  }

  void end_session() {
    type("exit 0\r");
    EXPECT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
    auto st = wait_exit();
    ASSERT_TRUE(st) << cli->output();
    EXPECT_EQ(st->code, 0) << cli->output();
  }
};

TEST(WorkspaceGitEndE2e, ACommitHeldByItsHookEndsWithTheSession) {
  GitSession s;
  TempDir flags;
  TempDir messages;  // the program's temporary directory
  ASSERT_NO_FATAL_FAILURE(make_repository(s.project.path(), true));
  // The hook notes git's pid (its session's id) and then waits for ever, as a passphrase
  // prompt on a desktop nobody watches would.
  const fs::path hook = s.project.path() / ".git/hooks/pre-commit";
  {
    std::ofstream(hook) << fmt::format(
        "#!/bin/sh\necho $PPID > {0}.tmp && mv {0}.tmp {0}\n"
        "while :; do sleep 1; done\n",
        q((flags.path() / "pid").string()));
  }
  fs::permissions(hook, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(s.start_in(s.project.path(), {{"TMPDIR", messages.path().string()}}));

  s.request(WorkspaceRequest::GitCommit{"held", false, false});
  const auto deadline = Clock::now() + 20s;
  while (!fs::exists(flags.path() / "pid") && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(flags.path() / "pid")) << s.session_log();
  pid_t sid = 0;
  {
    std::ifstream in(flags.path() / "pid");
    long pid = 0;
    in >> pid;
    sid = static_cast<pid_t>(pid);
  }
  ASSERT_GT(sid, 1);
  EXPECT_FALSE(live_session_members(sid).empty());
  EXPECT_EQ(entries_in(messages.path()), 1u);

  ASSERT_NO_FATAL_FAILURE(s.end_session());
  // The ceiling only bounds processes that never go.
  const auto ended = Clock::now();
  while ((!live_session_members(sid).empty() || entries_in(messages.path()) != 0) &&
         Clock::now() - ended < 30s)
    std::this_thread::sleep_for(20ms);
  const auto left = live_session_members(sid);
  EXPECT_TRUE(left.empty()) << left.size() << " git or hook processes outlived the session";
  EXPECT_EQ(entries_in(messages.path()), 0u) << "the commit message file outlived the session";
  if (!left.empty()) ::kill(-sid, SIGKILL);  // leave nothing behind after a failure
}

// A session in a project directory called `name`: the id comes from the path's bytes (only the
// path shown is made text), files are listed and git gives a status.
void expect_project_works(const std::string& name) {
  SCOPED_TRACE(name);
  GitSession s;
  const fs::path dir = s.project.path() / name;
  fs::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(make_repository(dir, false));
  { std::ofstream(dir / "new.txt") << "new\n"; }
  ASSERT_NO_FATAL_FAILURE(s.start_in(dir));

  const std::string real = fs::canonical(dir).native();
  const auto digest = crypto::sha256(base::as_bytes(real));
  EXPECT_EQ(s.project_id, base::hex_encode(base::ByteView(digest.data(), 16)));
  EXPECT_EQ(s.metadata->project_path, base::utf8_lossy(real));

  const auto listed = s.ask(WorkspaceRequest::ListDirectory{"", 0, 100});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->ok()) << std::get<protocol::WorkspaceError>(listed->value).message;
  if (listed->ok()) {
    std::vector<std::string> names;
    for (const auto& e :
         std::get<protocol::DirectoryPage>(std::get<WorkspaceResponse>(listed->value).value)
             .entries)
      names.push_back(e.name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"kept.txt", "new.txt"}));
  }

  const auto status = s.ask(WorkspaceRequest::GitStatus{});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok()) << std::get<protocol::WorkspaceError>(status->value).message;
  if (status->ok()) {
    const auto& changes =
        std::get<protocol::GitStatus>(std::get<WorkspaceResponse>(status->value).value).changes;
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, "new.txt");
    EXPECT_EQ(changes[0].status, "untracked");
  }

  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

TEST(WorkspaceGitEndE2e, ProjectsNamedWithBytesThatAreNotTextOrEndInABlankWork) {
  for (const char* name : {"caf\xE9", "trailing "}) expect_project_works(name);
}

}  // namespace
}  // namespace velomink::e2e
