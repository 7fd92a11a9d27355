// Git in the workspace with the real binary keeps what the user did not ask to lose: a diff in a
// partial clone fetches nothing, a discard leaves the repository's own directory of another
// name, ignored files and untracked files in the way of a restore, a path longer than the
// system's limit is discarded, and a project of another owner answers with git's reason.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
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

struct KeepSession : LiveApp {
  int next_id = 0;

  void start_in(const fs::path& dir) {
    cli.emplace(std::vector<std::string>{"shell", "--cmd", "/bin/sh", "--relay", relay.url(),
                                         "--project", dir.string()},
                std::map<std::string, std::optional<std::string>>{
                    {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PS1", "$ "}, {"ENV", std::nullopt}},
                pty::WinSize{30, 100, 0, 0});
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
    std::optional<protocol::CliMetadata> metadata;
    ASSERT_TRUE(until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata->project_id);
    project_id = *metadata->project_id;
  }

  std::optional<protocol::WorkspaceResult> ask(WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "git-keep-" + std::to_string(++next_id);
    r.project_id = project_id;
    r.deadline_unix_ms = now_unix_ms() + 60'000;
    r.operation.value = std::move(op);
    send(PlainMsg{r});
    std::optional<protocol::WorkspaceResult> got;
    until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::WorkspaceResponseEnvelope>();
          x && x->request_id == r.request_id)
        got = x->result;
      return got.has_value();
    });
    return got;
  }

  // The error a request answered with; none when it succeeded (or no answer came).
  std::optional<protocol::WorkspaceError> error_of(WorkspaceRequest::Variant op) {
    auto r = ask(std::move(op));
    EXPECT_TRUE(r.has_value()) << "no answer";
    if (!r || r->ok()) return std::nullopt;
    return std::get<protocol::WorkspaceError>(r->value);
  }

  void end_session() {
    type("exit 0\r");
    EXPECT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
    auto st = wait_exit();
    ASSERT_TRUE(st) << cli->output();
    EXPECT_EQ(st->code, 0) << cli->output();
  }
};

WorkspaceRequest::GitDiscard discard(std::string path) {
  return WorkspaceRequest::GitDiscard{{std::move(path)}};
}

TEST(WorkspaceGitKeepE2e, ADiffInAPartialCloneFetchesNothing) {
  KeepSession s;
  const fs::path base = s.project.path();
  const fs::path ran = base / "ran";
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q -b main origin && cd origin && git config user.email t@example.com "
      "&& git config user.name t && echo one > a && git add a && git commit -qm one && "
      "echo two > a && git commit -qam two && cd .. && git clone -q --bare origin origin.git && "
      "git -C origin.git config uploadpack.allowFilter true && "
      "git -C origin.git config uploadpack.allowAnySHA1InWant true && "
      "git clone -q --filter=blob:none file://{0}/origin.git proj 2>/dev/null && "
      "printf '#!/bin/sh\\necho \"$*\" >> {1}\\nexec git-upload-pack \"$1\"\\n' > up.sh && "
      "chmod +x up.sh && git -C proj config remote.origin.uploadpack {0}/up.sh && "
      "git -C proj config protocol.file.allow always && echo .velomink/ > proj/.git/info/exclude",
      base.string(), q(ran.string()))));
  const std::string first = [&] {
    std::string out;
    FILE* p = ::popen(
        fmt::format("git -C {} rev-parse HEAD~1", q((base / "proj").string())).c_str(), "r");
    char buf[128] = {};
    if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  ASSERT_EQ(first.size(), 40u);
  ASSERT_NO_FATAL_FAILURE(s.start_in(base / "proj"));
  auto e = s.error_of(WorkspaceRequest::GitDiff{
      protocol::GitDiffTarget{protocol::GitDiffTarget::Commit{first}}, std::nullopt, 100'000});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
  EXPECT_NE(e->message.find("promisor remote"), std::string::npos) << e->message;
  EXPECT_FALSE(fs::exists(ran)) << "the clone's upload program ran for a read";
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

TEST(WorkspaceGitKeepE2e, DiscardKeepsWhatTheAppNeverListed) {
  KeepSession s;
  const fs::path p = s.project.path() / ("p-" + std::string(100, 'p'));
  fs::create_directories(p);
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q -b main --separate-git-dir={0}/store.git . && "
      "git config user.email t@example.com && git config user.name t && "
      "printf '.velomink/\\n.env\\n' > .gitignore && echo x > x && git add .gitignore x && "
      "git commit -qm init && mkdir build2 && echo 1 > build2/a && echo S=1 > build2/.env && "
      "rm x && mkdir x && echo note > x/notes.txt",
      q(p.string()))));
  // A file whose absolute path is longer than PATH_MAX.
  std::string rel;
  {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
    // Relative to the project git still reaches it.
    while (rel.size() < PATH_MAX - 40) {
      const std::size_t len = rel.size() < PATH_MAX - 441 ? 200 : PATH_MAX - 41 - rel.size();
      const std::string c(len, 'd');
      ::mkdirat(fd, c.c_str(), 0755);
      const int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      rel += c + "/";
    }
    rel += "u.txt";
    ASSERT_GT(p.string().size() + 1 + rel.size(), static_cast<std::size_t>(PATH_MAX));
    const int f = ::openat(fd, "u.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(s.start_in(p));

  for (const char* refused : {"store.git", "store.git/objects"}) {
    auto e = s.error_of(discard(refused));
    ASSERT_TRUE(e.has_value()) << refused;
    EXPECT_EQ(e->message, "invalid discard path");
  }
  EXPECT_TRUE(fs::exists(p / "store.git" / "HEAD"));
  auto e = s.error_of(discard("x"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "discard would remove untracked files");
  EXPECT_TRUE(fs::exists(p / "x" / "notes.txt"));
  EXPECT_FALSE(s.error_of(discard("build2")).has_value());
  EXPECT_FALSE(fs::exists(p / "build2" / "a"));
  EXPECT_TRUE(fs::exists(p / "build2" / ".env"));
  auto long_path = s.error_of(discard(rel));
  EXPECT_FALSE(long_path.has_value()) << long_path->message;
  const auto status = s.ask(WorkspaceRequest::GitStatus{});
  ASSERT_TRUE(status && status->ok());
  for (const auto& c :
       std::get<protocol::GitStatus>(std::get<WorkspaceResponse>(status->value).value).changes)
    EXPECT_NE(c.path, rel);
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

TEST(WorkspaceGitKeepE2e, AProjectOfAnotherOwnerAnswersWithGitsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the project another owner needs root";
  KeepSession s;
  const fs::path p = s.project.path() / "p";
  fs::create_directories(p);
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q && git config user.email t@example.com && git config user.name t "
      "&& echo a > a && git add a && git commit -qm init && chown -R 12345:12345 {0}",
      q(p.string()))));
  ASSERT_NO_FATAL_FAILURE(s.start_in(p));
  for (auto op : std::vector<WorkspaceRequest::Variant>{
           WorkspaceRequest::GitStatus{},
           WorkspaceRequest::GitDiff{
               protocol::GitDiffTarget{protocol::GitDiffTarget::WorkingTree{}}, std::nullopt, 100},
           discard("a")}) {
    auto e = s.error_of(std::move(op));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
    EXPECT_NE(e->message.find("detected dubious ownership"), std::string::npos) << e->message;
    EXPECT_NE(e->message.find("safe.directory"), std::string::npos) << e->message;
  }
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

}  // namespace
}  // namespace velomink::e2e
