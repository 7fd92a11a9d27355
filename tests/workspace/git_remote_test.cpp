// Fetch, pull and push against local remotes (a bare repository by path and by file://, one
// served by git daemon on 127.0.0.1), their summary lines, progress events and failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "git_repo_fixture.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using protocol::GitProgressEvent;
using protocol::WorkspaceErrorCode;

// Collects the progress events the service queues.
struct Events {
  // The sink may be called from the thread that runs the operation while the test thread calls
  // `take()`, so both go through `m`.
  std::mutex m;
  std::vector<GitProgressEvent> list;
  // The lambda keeps `this`, so an Events must stay in place and outlive the service that holds
  // its sink. `std::get` throws if the service queues another kind of event, which makes the test
  // fail instead of skipping it.
  EventSink sink() {
    return [this](protocol::WorkspaceEvent e) {
      std::lock_guard lock(m);
      list.push_back(std::get<GitProgressEvent>(e.value));
    };
  }
  // Hands over the list and leaves it empty, so a check sees just the events queued since the
  // previous `take()`. A test that forgets to take after one operation finds those events mixed
  // into the next check.
  std::vector<GitProgressEvent> take() {
    std::lock_guard lock(m);
    return std::exchange(list, {});
  }
};

std::vector<std::string> messages(const std::vector<GitProgressEvent>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(e.message);
  return out;
}

// The phases the events of one successful operation must have.
void expect_success_shape(const std::vector<GitProgressEvent>& ev, std::string_view op) {
  // An ASSERT in a void helper leaves the helper, not the test that called it; the caller goes on
  // to its own checks.
  ASSERT_FALSE(ev.empty());
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].operation_id, ev[0].operation_id);
    EXPECT_TRUE(ev[i].operation_id.starts_with(std::string(op) + "-")) << ev[i].operation_id;
    // For a pull with three events, indexes 0 and 1 must be "summary" without percent or success,
    // and index 2 must be "completed" with 100 and true.
    bool last = i + 1 == ev.size();
    EXPECT_EQ(ev[i].phase, last ? "completed" : "summary");
    EXPECT_EQ(ev[i].percent, last ? std::optional<std::uint8_t>(100) : std::nullopt);
    EXPECT_EQ(ev[i].completed, last);
    EXPECT_EQ(ev[i].success, last ? std::optional<bool>(true) : std::nullopt);
  }
}

void expect_failed_event(const std::vector<GitProgressEvent>& ev, std::string_view op,
                         const std::string& error) {
  // Guards the `ev[0]` reads below. A failure has no "summary" events before it, not even the
  // target line that opens a successful fetch.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].phase, "completed");
  EXPECT_EQ(ev[0].message, "[" + std::string(op) + "] FAILED · " + error);
  EXPECT_EQ(ev[0].percent, 100);
  EXPECT_TRUE(ev[0].completed);
  EXPECT_EQ(ev[0].success, false);
}

// Asks about the children of the whole test process: 0 means one is still running, a pid means one
// had exited but was not yet reaped, and -1 with ECHILD means there are none. The fixture's own
// shell commands don't disturb this because `pclose` reaps them.
bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Three repositories: `bare` is the remote, `seed` plays the other developer who pushes to it, and
// `work` is the clone the service under test operates on.
class GitRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_git_environment();
    sh("git init -q --bare -b main " + q(bare.string()));
    seed.write("f0", "0\n");
    // The remote needs a commit on main before the clone, so that `work` starts with a checked-out
    // main tracking origin/main and with an origin/HEAD.
    seed.commit_all("base");
    seed.git("remote add origin " + q(bare.string()));
    seed.git("push -q -u origin main");
    sh("git clone -q " + q(bare.string()) + " " + q(work_dir.string()));
  }
  // Commits in the seed clone and pushes them to the remote.
  void upstream_commits(int n, const std::string& prefix) {
    // Catches up with whatever `work` has pushed since, or the push at the end would not be a
    // fast-forward.
    seed.git("pull -q --ff-only origin main", true);
    // With n = 5 and prefix "up" this makes files up1 to up5 of one line, one commit per file,
    // hence the "5 commits · 5 files · +5/-0" expected later. `$i` stands outside the single
    // quotes so that the shell expands it.
    sh("cd " + q(seed.dir().string()) + " && for i in $(seq 1 " + std::to_string(n) +
       "); do echo line > " + q(prefix) + "$i && git add -A && git commit -q -m \"" + prefix +
       " $i\"; done");
    seed.git("push -q origin HEAD");
  }

  // Declaration order matters here: `tmp` must exist before the paths built from it and is removed
  // last, and `events` is declared before `svc`, whose sink points into it.
  TempDir tmp;
  fs::path bare = tmp.path() / "origin.git";
  Repo seed{tmp.path() / "seed"};
  fs::path work_dir = tmp.path() / "work";
  // Not initialised, just created as an empty directory: git clone accepts that as its target in
  // `SetUp`, and `service_at` needs the path to exist when `svc` is constructed.
  Repo work{work_dir, false};
  Events events;
  GitService svc = Repo::service_at(work_dir, events.sink());
};

TEST_F(GitRemote, LongFetchPullPushSummaries) {
  auto fetch = [&] { return svc.git_remote({protocol::GitRemoteOperation::Fetch}); };
  auto pull = [&] { return svc.git_remote({protocol::GitRemoteOperation::Pull}); };
  auto push = [&] { return svc.git_remote({protocol::GitRemoteOperation::Push}); };

  ASSERT_TRUE(fetch().has_value());
  auto ev = events.take();
  expect_success_shape(ev, "Fetch");
  EXPECT_EQ(messages(ev), (std::vector<std::string>{"[Fetch] origin/main",
                                                    "[Fetch] OK · remote refs unchanged"}));

  // Taken before the new commits, while it still equals the origin/main that `work` knows; it is
  // the left side of the "old → new" text.
  std::string old_main = seed.head();
  upstream_commits(5, "up");
  seed.git("push -q origin HEAD:refs/heads/dev");
  // origin/HEAD follows origin/main: both moved, dev is new.
  std::string moved = old_main.substr(0, 7) + " → " + seed.head().substr(0, 7);
  auto fetched = fetch();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  // The result's id starts with "git-", whereas the progress events carry ids starting with the
  // operation's name, such as "Fetch-".
  EXPECT_TRUE(fetched->operation_id.starts_with("git-"));
  EXPECT_EQ(fetched->summary.behind, 5u);
  ev = events.take();
  EXPECT_EQ(messages(ev),
            (std::vector<std::string>{"[Fetch] origin/main",
                                      "[Fetch] OK · 3 remote refs · origin/HEAD " + moved +
                                          "; origin/main " + moved + "; 1 new remote ref"}));

  auto pulled = pull();
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
  EXPECT_EQ(pulled->summary.behind, 0u);
  ev = events.take();
  expect_success_shape(ev, "Pull");
  // `%x20` makes git print a space, which keeps the format a single shell word without quoting.
  std::string log = seed.git("log --format=%h%x20%s -n 3");
  std::vector<std::string> entries;
  // Relies on git ending each entry, the last included, with a newline. Without it `find` would
  // give npos, `nl + 1` would wrap to 0 and the loop would start over.
  for (std::size_t p = 0; p < log.size();) {
    auto nl = log.find('\n', p);
    entries.push_back(log.substr(p, nl - p));
    p = nl + 1;
  }
  // The fetch above already brought the commits over, yet the pull reports 5: the count follows
  // what the branch gained, not what was transferred. Three are listed, newest first, and 5 - 3
  // gives "2 more".
  EXPECT_EQ(messages(ev),
            (std::vector<std::string>{
                "[Pull] origin/main", "[Pull] OK · 5 commits · 5 files · +5/-0",
                "[Pull] " + entries[0] + "; " + entries[1] + "; " + entries[2] + "; 2 more"}));
  ASSERT_TRUE(pull().has_value());
  EXPECT_EQ(messages(events.take()),
            (std::vector<std::string>{"[Pull] origin/main", "[Pull] OK · already up to date"}));

  upstream_commits(1, "single");
  ASSERT_TRUE(pull().has_value());
  auto single = messages(events.take());
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(single[1], "[Pull] OK · 1 commit · 1 file · +1/-0");

  // After the pull, HEAD equals origin/main, so this is the old end of the range that the push
  // reports.
  std::string before = work.head();
  work.write("mine", "m\n");
  work.commit_all("mine");
  auto pushed = push();
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  EXPECT_EQ(pushed->summary.ahead, 0u);
  ev = events.take();
  expect_success_shape(ev, "Push");
  EXPECT_EQ(messages(ev),
            (std::vector<std::string>{"[Push] origin/main · 1 commit · " + before.substr(0, 7) +
                                      " → " + work.head().substr(0, 7) + " · OK"}));
  ASSERT_TRUE(push().has_value());
  EXPECT_EQ(messages(events.take()),
            (std::vector<std::string>{"[Push] origin/main · OK · nothing to push"}));
}

TEST_F(GitRemote, FailuresBecomeOneFailedEvent) {
  // Diverged: pull cannot fast-forward; push is rejected.
  upstream_commits(1, "theirs");
  // `work` has not fetched, so its commit and the upstream one share the base commit as parent and
  // neither branch contains the other.
  work.write("ours", "o\n");
  work.commit_all("ours");
  auto pull = svc.git_remote({protocol::GitRemoteOperation::Pull});
  ASSERT_FALSE(pull.has_value());
  EXPECT_EQ(pull.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_FALSE(pull.error().retryable);
  EXPECT_NE(pull.error().message.find("fast-forward"), std::string::npos) << pull.error().message;
  // The event must carry the same text as the returned error, after the "[Pull] FAILED · " prefix.
  expect_failed_event(events.take(), "Pull", pull.error().message);

  auto push = svc.git_remote({protocol::GitRemoteOperation::Push});
  ASSERT_FALSE(push.has_value());
  EXPECT_NE(push.error().message.find("rejected"), std::string::npos) << push.error().message;
  expect_failed_event(events.take(), "Push", push.error().message);

  // A branch without an upstream cannot be pushed without naming one.
  work.git("switch -q -c lonely");
  auto lonely = svc.git_remote({protocol::GitRemoteOperation::Push});
  ASSERT_FALSE(lonely.has_value());
  EXPECT_NE(lonely.error().message.find("no upstream"), std::string::npos)
      << lonely.error().message;
  expect_failed_event(events.take(), "Push", lonely.error().message);
  EXPECT_TRUE(no_children_left());

  // The lock was released on every failure.
  EXPECT_TRUE(svc.git_stage({{"ours"}}).has_value());
}

// There is no local commit here, so the branch could fast-forward; the uncommitted edit of f0 is
// what makes git refuse. The error has to name the file, and the edit has to survive.
TEST_F(GitRemote, PullWithAConflictingLocalChange) {
  seed.write("f0", "theirs\n");
  seed.commit_all("change f0");
  seed.git("push -q origin main");
  work.write("f0", "local edit\n");
  auto pull = svc.git_remote({protocol::GitRemoteOperation::Pull});
  ASSERT_FALSE(pull.has_value());
  EXPECT_NE(pull.error().message.find("f0"), std::string::npos) << pull.error().message;
  EXPECT_EQ(trimmed(sh("cat " + q((work_dir / "f0").string()))), "local edit");
}

TEST_F(GitRemote, CommitWithPushAfterQueuesNoEvents) {
  work.write("c", "c\n");
  work.git("add c");
  auto r = svc.git_commit({"commit and push", false, true});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->summary.ahead, 0u);
  // Asks the bare repository itself, so this proves that the commit arrived and not merely that
  // the service reported it.
  EXPECT_EQ(trimmed(sh("git -C " + q(bare.string()) + " log -1 --format=%s")), "commit and push");
  EXPECT_TRUE(events.take().empty());

  // A push that fails answers its error; the commit stays made.
  upstream_commits(1, "theirs");
  // The upstream commit just made is unknown to `work`, so "second" is committed locally and its
  // push is then refused as not a fast-forward.
  work.write("d", "d\n");
  work.git("add d");
  auto failed = svc.git_commit({"second", false, true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_EQ(trimmed(work.git("log -1 --format=%s")), "second");
  EXPECT_TRUE(events.take().empty());
}

TEST_F(GitRemote, TargetLabelWithoutUpstream) {
  work.git("switch -q -c topic");
  // `git remote` lists names alphabetically, so aaa comes before origin although it was added
  // later.
  work.git("remote add aaa " + q(bare.string()));
  auto snap = svc.remote_snapshot();
  EXPECT_EQ(snap.remote, "aaa");  // the first remote git lists
  EXPECT_EQ(target_label(snap), "aaa/topic");
  EXPECT_FALSE(snap.upstream.has_value());

  // A repository without remotes: the label still names origin as the remote. `commit_all` works
  // in the empty directory because it allows empty commits.
  Repo lone(tmp.path() / "lone");
  lone.commit_all("x");
  Events ev;
  auto lone_svc = lone.service(ev.sink());
  EXPECT_EQ(target_label(lone_svc.remote_snapshot()), "origin/main");
  // With no remote at all, git fetch has nothing to do and succeeds.
  ASSERT_TRUE(lone_svc.git_remote({protocol::GitRemoteOperation::Fetch}).has_value());
  EXPECT_EQ(messages(ev.take()), (std::vector<std::string>{"[Fetch] origin/main",
                                                           "[Fetch] OK · remote refs unchanged"}));
}

TEST_F(GitRemote, FileUrlRemote) {
  work.git("remote set-url origin " + q("file://" + bare.string()));
  upstream_commits(1, "via-file");
  ASSERT_TRUE(svc.git_remote({protocol::GitRemoteOperation::Fetch}).has_value());
  auto lines = messages(events.take());
  // Must hold before `lines[1]` is read. The count expected there is 2, origin/HEAD and
  // origin/main, as this test creates no dev branch.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("[Fetch] OK · 2 remote refs · origin/HEAD ")) << lines[1];
}

// A port on 127.0.0.1 with nothing listening on it.
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so `sin_port` is 0 and `bind` lets the kernel choose a free port, which `getsockname`
  // then reads back. The socket never listens and is closed before the function returns, so a
  // connection to the port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(GitRemote, RefusedConnectionAndHiddenPassword) {
  int port = closed_port();
  work.git("remote set-url origin git://127.0.0.1:" + std::to_string(port) + "/origin.git");
  auto refused = svc.git_remote({protocol::GitRemoteOperation::Fetch});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
  expect_failed_event(events.take(), "Fetch", refused.error().message);
  EXPECT_TRUE(no_children_left());

  // git prints the git:// host it could not look up without its scheme, credentials and all;
  // the http transport strips them itself. Neither may show the password anywhere.
  for (const std::string scheme : {"git", "http"}) {
    work.git("remote set-url origin " + scheme +
             "://alice:s3cr3t@127.0.0.1:" + std::to_string(port) + "/r.git");
    auto hidden = svc.git_remote({protocol::GitRemoteOperation::Fetch});
    ASSERT_FALSE(hidden.has_value());
    auto ev = events.take();
    ASSERT_EQ(ev.size(), 1u);
    // The returned error and the queued event are separate ways out to the user, so both are
    // searched, for the user name as well as the password.
    for (const std::string& text : {hidden.error().message, ev[0].message}) {
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    }
    if (scheme == "git") {
      EXPECT_NE(hidden.error().message.find("[redacted]@127.0.0.1"), std::string::npos)
          << hidden.error().message;
    }
  }
}

// An HTTP remote that answers every request with 401: git must fail instead of prompting.
TEST_F(GitRemote, CredentialRequestFailsWithoutPrompting) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // These checks come before the thread starts: an ASSERT returns from the test, and destroying a
  // `std::thread` that is still joinable ends the process.
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Ends after 20 answers or once `stop` is set. The 50 ms poll is what lets the loop notice
    // `stop`; a bare `accept` would block with no client coming and `join` would hang.
    for (int served = 0; served < 20 && !stop;) {
      pollfd p{srv, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(srv, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // An empty body and "Connection: close" make the reply complete in itself, so the request
      // need not be parsed. The send uses `sizeof reply - 1` to leave out the terminating NUL.
      const char reply[] =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
      ++served;
    }
  });
  work.git("remote set-url origin http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
           "/r.git");
  auto t0 = std::chrono::steady_clock::now();
  auto r = svc.git_remote({protocol::GitRemoteOperation::Fetch});
  auto took = std::chrono::steady_clock::now() - t0;
  // The server is stopped and joined before the first ASSERT on the result, since a failing one
  // would leave the test with the thread still running.
  stop = true;
  server.join();
  ::close(srv);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("terminal prompts disabled"), std::string::npos)
      << r.error().message;
  // The message shows that git did not prompt; a prompt would wait for ever, which this only
  // bounds.
  EXPECT_LT(took, std::chrono::seconds(120));
}

TEST_F(GitRemote, ChangesAreBusyWhileAPushRuns) {
  // The marker files live outside `work_dir`, so they don't appear as untracked files in the
  // repository under test.
  TempDir flags;
  fs::path hook = work_dir / ".git" / "hooks" / "pre-push";
  fs::create_directories(hook.parent_path());
  // The pre-push hook holds the push open: it creates "started", then loops until "release"
  // exists. The stream is a temporary, so the script is written and closed before git runs it.
  std::ofstream(hook) << "#!/bin/sh\ntouch " << q((flags.path() / "started").string())
                      << "\nwhile [ ! -e " << q((flags.path() / "release").string())
                      << " ]; do sleep 0.01; done\n";
  // Git skips a hook that is not executable, and then the push would not wait.
  fs::permissions(hook, fs::perms::owner_all);
  work.write("p", "p\n");
  work.commit_all("to push");
  // `std::launch::async` is required: a deferred task would not start before `get()`, and
  // "started" would not appear.
  auto running = std::async(std::launch::async,
                            [&] { return svc.git_remote({protocol::GitRemoteOperation::Push}); });
  // Waits up to 3000 × 5 ms, about 15 seconds, for the hook. From then on the push is known to be
  // in progress.
  for (int i = 0; i < 3000 && !fs::exists(flags.path() / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(flags.path() / "started"));
  auto busy = svc.git_stage({{"p"}});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, WorkspaceErrorCode::Busy);
  EXPECT_EQ(svc.git_remote({protocol::GitRemoteOperation::Fetch}).error().code,
            WorkspaceErrorCode::Busy);
  // Reading the state must still work while the push keeps changes out.
  EXPECT_TRUE(svc.git_status().has_value());
  EXPECT_TRUE(svc.git_summary().has_value());
  // Nothing is queued while git is still transferring, apart from the refused fetch's event.
  auto during = events.take();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].operation_id.starts_with("Fetch-"));
  // Creating the file ends the hook's loop and lets the push finish; `get()` then waits for its
  // result.
  std::ofstream(flags.path() / "release") << "";
  ASSERT_TRUE(running.get().has_value());
  EXPECT_EQ(events.take().size(), 1u);
}

TEST_F(GitRemote, LongNetworkRemoteServedByGitDaemon) {
  int port = closed_port();
  fs::path pid_file = tmp.path() / "daemon.pid";
  // `--detach` lets the command return, so the pid file is the handle for stopping the daemon.
  // `--base-path` maps /origin.git to the bare repository in `tmp`, and `receive-pack` has to be
  // enabled because git daemon refuses pushes by default.
  sh("git daemon --detach --reuseaddr --export-all --enable=receive-pack --listen=127.0.0.1 "
     "--port=" +
     std::to_string(port) + " --base-path=" + q(tmp.path().string()) +
     " --pid-file=" + q(pid_file.string()) + " " + q(tmp.path().string()));
  // The `cat` may fail: with no pid file the text is empty and nothing is killed.
  auto stop_daemon = [&] {
    std::string pid = trimmed(sh("cat " + q(pid_file.string()), true));
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  };
  // Wait until it accepts connections.
  bool up = false;
  // Up to 400 attempts with 10 ms between them, about 4 seconds, each on a new socket.
  for (int i = 0; i < 400 && !up; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    stop_daemon();
    FAIL() << "git daemon did not start";
  }
  work.git("remote set-url origin git://127.0.0.1:" + std::to_string(port) + "/origin.git");
  // `seed` still pushes to the bare repository by path; just `work` talks to the daemon.
  upstream_commits(2, "net");
  auto fetched = svc.git_remote({protocol::GitRemoteOperation::Fetch});
  auto pulled = svc.git_remote({protocol::GitRemoteOperation::Pull});
  work.write("n", "n\n");
  work.commit_all("net push");
  auto pushed = svc.git_remote({protocol::GitRemoteOperation::Push});
  // Stopped before the ASSERTs, which would otherwise leave the detached daemon running when one
  // of them fails.
  stop_daemon();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  auto lines = messages(events.take());
  // Two lines from the fetch (0 and 1), three from the pull (2 to 4) and one from the push (5),
  // which gives the indexes used below.
  ASSERT_EQ(lines.size(), 2u + 3u + 1u);
  EXPECT_EQ(lines[3], "[Pull] OK · 2 commits · 2 files · +2/-0");
  EXPECT_TRUE(lines[5].starts_with("[Push] origin/main · 1 commit · ")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(" · OK")) << lines[5];
  EXPECT_EQ(trimmed(sh("git -C " + q(bare.string()) + " log -1 --format=%s")), "net push");
}

}  // namespace
}  // namespace velomink::workspace::git
