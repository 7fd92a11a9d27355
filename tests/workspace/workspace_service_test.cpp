/*
 * Checks how the service answers requests: which it refuses, which it runs, and which it answers
 * from a stored result. The fixture puts a hand-moved clock under the service and a counter in
 * front of dispatch, so a test tells a stored answer from a fresh run by whether the counter
 * moved. Events and the workspace shell are tested through the same fixture, the shell being a
 * real /bin/sh. The last tests build their own service over real git repositories, where a
 * pre-commit hook holds a commit open while the service is dropped or told to end its git
 * children.
 */
#include "workspace/service/workspace_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "git_repo_fixture.hpp"
#include "shell_support.hpp"
#include "support/scoped_env.hpp"

namespace velomink::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::WorkspaceError;
using protocol::WorkspaceErrorCode;
using protocol::WorkspaceRequest;
using protocol::WorkspaceRequestEnvelope;
using protocol::WorkspaceResponse;
using testing::TempTree;

// Two independent times that move only when a test writes to them: stored results age by the
// steady one, deadlines are judged by the wall one. The fields are plain, so a test must not
// change them while other threads are executing requests.
class FakeClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  std::int64_t unix_ms() const override { return wall_ms; }
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  // request() copies this value as the deadline, so by default a request is on time to the
  // millisecond. Moving `steady` alone never makes one late.
  std::int64_t wall_ms = 1'800'000'000'000;
};

// The real service with a counter (and, when asked, a scripted answer) in front of dispatch.
class CountingService : public WorkspaceService {
 public:
  using WorkspaceService::WorkspaceService;
  // Atomic because the sixteen-thread test runs dispatch from all its threads at once. The two
  // fields below have no lock: set them before the call that is to use them, with no other request
  // running.
  std::atomic<int> runs{0};
  std::vector<WsResult<WorkspaceResponse>> scripted;  // answered first, in order
  bool throw_next = false;

 protected:
  // Counts first, so a run that throws or gives a scripted answer is counted like a real one. A
  // pending throw wins over scripted answers, and these win over the real dispatch.
  WsResult<WorkspaceResponse> dispatch(const WorkspaceRequest& op) override {
    ++runs;
    if (throw_next) {
      // Cleared before the throw, so only one run fails and the retry reaches the code below.
      throw_next = false;
      throw std::runtime_error("boom");
    }
    if (!scripted.empty()) {
      // Taken out before the erase, which destroys the front element and shifts the rest down.
      auto r = std::move(scripted.front());
      scripted.erase(scripted.begin());
      return r;
    }
    return WorkspaceService::dispatch(op);
  }
};

class WorkspaceServiceTest : public ::testing::Test {
 protected:
  // The project root is the tree's `a` directory: the file written here is listed at the root and
  // found as "one.txt". Root listings therefore start with exactly one entry.
  WorkspaceServiceTest()
      : service(t.project(), ServiceOptions{&clock, ShellOptions{"/bin/sh", 200ms}}) {
    t.file("a/one.txt");
  }

  // Each call makes a new request id, so two requests with the same key differ in id, and a stored
  // answer can only have been found by key and operation. The counter has no lock, so call this
  // from one thread only.
  WorkspaceRequestEnvelope request(WorkspaceRequest::Variant op,
                                   std::optional<std::string> key = std::nullopt) {
    return WorkspaceRequestEnvelope{"req-" + std::to_string(++counter), TempTree::kProjectId,
                                    static_cast<std::uint64_t>(clock.wall_ms), std::move(key),
                                    WorkspaceRequest{std::move(op)}};
  }
  // The last number caps the entries returned; 100 is well above what these tests put in the root.
  static WorkspaceRequest::Variant list_root() {
    return WorkspaceRequest::ListDirectory{"", 0, 100};
  }

  // Throws std::bad_variant_access when the request succeeded, which fails the test. The reference
  // points into `r`: a response passed as a temporary lasts only to the end of the full
  // expression, so name the response if the error is needed later.
  static const WorkspaceError& err(const protocol::WorkspaceResponseEnvelope& r) {
    return std::get<WorkspaceError>(r.result.value);
  }
  static const WorkspaceResponse& ok(const protocol::WorkspaceResponseEnvelope& r) {
    return std::get<WorkspaceResponse>(r.result.value);
  }
  static std::size_t listed(const protocol::WorkspaceResponseEnvelope& r) {
    return std::get<protocol::DirectoryPage>(ok(r).value).entries.size();
  }

  // Order matters: the service is built from the tree and holds the clock's address, so both are
  // declared before it and are destroyed after it.
  TempTree t;
  FakeClock clock;
  CountingService service;
  int counter = 0;
};

TEST_F(WorkspaceServiceTest, RefusesAnotherProjectBeforeAnythingElse) {
  // Ids of 32, 31 and 33 digits and an empty one: a comparison of prefixes only, or one that lets
  // an empty id pass, would fail here.
  for (std::string other : {std::string("1123456789abcdef0123456789abcdef"),
                            std::string("0123456789abcdef0123456789abcde"),
                            std::string("0123456789abcdef0123456789abcdef0"), std::string()}) {
    auto req = request(list_root(), "k");
    req.project_id = other;
    req.deadline_unix_ms = 0;  // would time out, but the project check comes first
    auto r = service.execute(req);
    EXPECT_EQ(r.request_id, req.request_id);
    // The refusal carries the service's own project id, not the one that was asked for.
    EXPECT_EQ(r.project_id, TempTree::kProjectId);
    EXPECT_EQ(err(r), (WorkspaceError{WorkspaceErrorCode::PathOutsideProject,
                                      "path is outside the current project", false}));
  }
  EXPECT_EQ(service.runs, 0);
  // Nothing was cached under the key: the right project runs.
  EXPECT_TRUE(service.execute(request(list_root(), "k")).result.ok());
  EXPECT_EQ(service.runs, 1);
}

TEST_F(WorkspaceServiceTest, DeadlineIsInclusiveAndZeroIsAlwaysLate) {
  const WorkspaceError timeout{WorkspaceErrorCode::Timeout, "workspace request timed out", true};
  struct Case {
    std::int64_t wall_ms;
    std::uint64_t deadline;
    bool runs;
  };
  // A request is late only when the wall time is greater than its deadline. Deadline 0 is
  // therefore late at 1'800'000'000'000 but on time at 0. In the last case, -5 converted to
  // unsigned would become a huge time and look late, so the sign has to be handled before
  // comparing.
  const Case cases[] = {
      {1'800'000'000'000, 1'800'000'000'000, true},   // on time to the millisecond
      {1'800'000'000'001, 1'800'000'000'000, false},  // one millisecond late
      {1'800'000'000'000, 1'900'000'000'000, true},
      {1'800'000'000'000, 0, false},
      {0, 0, true},
      {-5, 0, true},  // a clock before 1970 cannot judge
  };
  for (const Case& c : cases) {
    clock.wall_ms = c.wall_ms;
    auto req = request(list_root(), "same-key");
    req.deadline_unix_ms = c.deadline;
    // Taken afresh in each case, since the cases that run raise the count; a late request must
    // leave it where it was.
    int before = service.runs;
    auto r = service.execute(req);
    SCOPED_TRACE(std::to_string(c.wall_ms) + " vs " + std::to_string(c.deadline));
    if (c.runs) {
      EXPECT_TRUE(r.result.ok());
    } else {
      EXPECT_EQ(err(r), timeout);
      EXPECT_EQ(service.runs, before);
    }
    clock.steady += 700s;  // let every stored result expire before the next case
  }
}

TEST_F(WorkspaceServiceTest, IdempotencyHitMissAndExpiry) {
  auto first = service.execute(request(list_root(), "k1"));
  ASSERT_EQ(listed(first), 1u);
  // From here the number of entries dates an answer: 1 means the listing stored before this file
  // existed, 2 means a new one.
  t.file("a/two.txt");

  auto repeat = service.execute(request(list_root(), "k1"));
  EXPECT_EQ(repeat.result, first.result);  // the stored answer, not a new listing
  EXPECT_EQ(service.runs, 1);
  EXPECT_EQ(listed(service.execute(request(list_root(), "k2"))), 2u);  // another key
  EXPECT_EQ(listed(service.execute(request(list_root()))), 2u);        // no key
  // One run each for k1, k2 and the request without a key; the repeat of k1 added none.
  EXPECT_EQ(service.runs, 3);

  // At 599 s the stored answer still serves. This hit must not renew it: one second later it
  // expires, counted from when it was stored and not from when it was last used.
  clock.steady += 599s;
  EXPECT_EQ(listed(service.execute(request(list_root(), "k1"))), 1u);
  clock.steady += 1s;  // 600 s after it was stored
  EXPECT_EQ(listed(service.execute(request(list_root(), "k1"))), 2u);
  EXPECT_EQ(service.runs, 4);
}

TEST_F(WorkspaceServiceTest, SameKeyForAnotherOperationRunsThatOperation) {
  auto listing = service.execute(request(list_root(), "shared"));
  ASSERT_TRUE(listing.result.ok());
  auto caps = service.execute(request(WorkspaceRequest::Capabilities{}, "shared"));
  ASSERT_TRUE(caps.result.ok());
  EXPECT_TRUE(std::holds_alternative<protocol::WorkspaceCapabilities>(ok(caps).value));
  // Different arguments are a different operation too.
  auto other = service.execute(request(WorkspaceRequest::ListDirectory{"", 0, 1}, "shared"));
  // Three runs under one key: the full listing, the capabilities and the listing capped at one
  // entry.
  EXPECT_EQ(service.runs, 3);
  EXPECT_EQ(std::get<protocol::DirectoryPage>(ok(other).value).entries.size(), 1u);
  // Each is remembered on its own.
  service.execute(request(list_root(), "shared"));
  service.execute(request(WorkspaceRequest::Capabilities{}, "shared"));
  // Still three, so storing the later operations did not displace the earlier ones under the same
  // key.
  EXPECT_EQ(service.runs, 3);
}

TEST_F(WorkspaceServiceTest, ErrorsAreCachedUnlessRetryable) {
  // The leading dash would make git read the ref as an option, so it is refused. That answer
  // cannot change on a retry, hence it is stored and the second request does not run.
  auto bad_ref = request(WorkspaceRequest::GitCheckout{"-rf"}, "ref");
  auto r1 = service.execute(bad_ref);
  EXPECT_EQ(err(r1), (WorkspaceError{WorkspaceErrorCode::InvalidRequest, "invalid ref", false}));
  service.execute(request(WorkspaceRequest::GitCheckout{"-rf"}, "ref"));
  EXPECT_EQ(service.runs, 1);

  const WorkspaceServiceError busy{WorkspaceErrorCode::Busy, "workspace is busy", true};
  // One scripted answer is used up per run. If the first busy answer were stored, the second would
  // stay in the list and the count below would fall short.
  service.scripted.push_back(ws_fail(busy));
  service.scripted.push_back(ws_fail(busy));
  EXPECT_EQ(err(service.execute(request(list_root(), "busy"))), busy.to_wire());
  EXPECT_EQ(err(service.execute(request(list_root(), "busy"))), busy.to_wire());
  EXPECT_TRUE(service.execute(request(list_root(), "busy")).result.ok());  // ran a third time
  // One run for the bad ref, two busy ones, and the third try that reached the real dispatch.
  EXPECT_EQ(service.runs, 4);
  service.execute(request(list_root(), "busy"));
  EXPECT_EQ(service.runs, 4);  // the success is stored
}

TEST_F(WorkspaceServiceTest, OldestOfMoreThan256KeysIsEvicted) {
  // Keys k0 to k256 are 257 entries, one more than are kept, so exactly the oldest, k0, has to go.
  for (int i = 0; i < 257; ++i)
    service.execute(request(WorkspaceRequest::Capabilities{}, "k" + std::to_string(i)));
  EXPECT_EQ(service.runs, 257);
  // k1 is the next oldest; finding it shows that only one entry was dropped. It is asked for
  // before k0, because running k0 again stores it and may push out another.
  service.execute(request(WorkspaceRequest::Capabilities{}, "k1"));  // still there
  EXPECT_EQ(service.runs, 257);
  service.execute(request(WorkspaceRequest::Capabilities{}, "k0"));  // evicted
  EXPECT_EQ(service.runs, 258);
}

TEST_F(WorkspaceServiceTest, ThrowingOperationAnswersARetryableIoFailure) {
  // The exception must not leave execute(): it becomes an error marked retryable, and so is not
  // stored. The second request runs normally because the flag resets itself.
  service.throw_next = true;
  auto r = service.execute(request(list_root(), "thrown"));
  EXPECT_EQ(err(r), (WorkspaceError{WorkspaceErrorCode::Internal, "workspace I/O failed", true}));
  EXPECT_TRUE(service.execute(request(list_root(), "thrown")).result.ok());  // not cached
}

TEST_F(WorkspaceServiceTest, DispatchAnswersEveryOperationKind) {
  auto caps = service.execute(request(WorkspaceRequest::Capabilities{}));
  EXPECT_EQ(std::get<protocol::WorkspaceCapabilities>(ok(caps).value),
            (protocol::WorkspaceCapabilities{true, true, true, true, 100, 1000, 20, 524'288,
                                             1'048'576, 3}));
  EXPECT_TRUE(std::holds_alternative<WorkspaceResponse::Ack>(
      ok(service.execute(request(WorkspaceRequest::Cancel{"req-1"}))).value));
  // The upper-case query finds one.txt, so the search ignores case.
  auto search = service.execute(request(WorkspaceRequest::SearchFiles{"ONE", 10}));
  EXPECT_EQ(std::get<protocol::FileSearchPage>(ok(search).value).entries.at(0).path, "one.txt");

  const WorkspaceError stream{WorkspaceErrorCode::Unsupported,
                              "shell synchronization requires terminal_stream_v2", false};
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::ShellInput{}))), stream);
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::ShellResize{}))), stream);
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::ShellSnapshot{}))), stream);

  const WorkspaceError bad_ref{WorkspaceErrorCode::InvalidRequest, "invalid ref", false};
  const WorkspaceError bad_tag{WorkspaceErrorCode::InvalidRequest, "invalid tag", false};
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::GitCheckout{""}))), bad_ref);
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::GitCheckout{"-b"}))), bad_ref);
  // An empty name, an empty target, then a leading dash in each: both arguments are checked, as
  // git could take either for an option.
  for (auto [name, target] : {std::pair{"", "HEAD"}, std::pair{"v1", ""}, std::pair{"-f", "HEAD"},
                              std::pair{"v1", "--all"}})
    EXPECT_EQ(err(service.execute(request(WorkspaceRequest::GitCreateTag{name, target}))), bad_tag);

  // Previews and git are answered by their services.
  auto file = service.execute(request(WorkspaceRequest::ReadFile{"one.txt", 100, {}}));
  const auto& preview = std::get<protocol::FilePreview>(ok(file).value);
  EXPECT_EQ(std::get<protocol::FilePreview::Text>(preview.value).content, "x");
  // The fixture's project is not a git repository, so this code can only come from the git side
  // having been asked.
  EXPECT_EQ(err(service.execute(request(WorkspaceRequest::GitStatus{}))).code,
            WorkspaceErrorCode::NotGitRepository);

  auto outside = service.execute(request(WorkspaceRequest::ListDirectory{"../", 0, 10}));
  EXPECT_EQ(err(outside).code, WorkspaceErrorCode::PathOutsideProject);
}

TEST_F(WorkspaceServiceTest, ConcurrentRequestsFromSixteenThreads) {
  t.empty_files("a/many", 200);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 16; ++th) {
    threads.emplace_back([&, th] {
      // The key repeats every 8 steps and the operation every 4, so a key always meets the same
      // kind of operation. Steps 1 and 9 send an identical search under key-1 and may share a
      // stored answer; steps 0 and 8 list from different positions under key-0 and must not.
      for (int i = 0; i < 40; ++i) {
        WorkspaceRequest::Variant op;
        switch (i % 4) {
          case 0:
            op = WorkspaceRequest::ListDirectory{"many", static_cast<std::uint16_t>(i), 10};
            break;
          case 1:
            op = WorkspaceRequest::SearchFiles{"f1000", 5};
            break;
          case 2:
            op = WorkspaceRequest::Capabilities{};
            break;
          default:
            op = WorkspaceRequest::ShellList{};
            break;
        }
        std::string id = "t" + std::to_string(th) + "-" + std::to_string(i);
        // Built by hand because request() changes the fixture's unlocked counter. The id is unique
        // across threads, and the check below requires it back even when another thread's stored
        // answer is used.
        WorkspaceRequestEnvelope req{id, TempTree::kProjectId,
                                     static_cast<std::uint64_t>(clock.wall_ms),
                                     "key-" + std::to_string(i % 8), WorkspaceRequest{op}};
        auto r = service.execute(std::move(req));
        if (r.request_id != id || !r.result.ok()) ++failures;
        // Steps 0, 10, 20 and 30 add event traffic. A drain may take events that other threads
        // queued, so its result is not checked.
        if (i % 10 == 0) {
          service.push_event({protocol::WorkspaceEvent::GitStatusChanged{id}});
          service.drain_events();
        }
      }
    });
  }
  // The threads use locals by reference, so they are joined before the count is read and before
  // those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(WorkspaceServiceTest, EventsAreNumberedAndDrainedInOrder) {
  EXPECT_TRUE(service.drain_events().empty());
  service.push_event({protocol::WorkspaceEvent::GitStatusChanged{"a"}});
  service.push_event({protocol::WorkspaceEvent::GitStatusChanged{"b"}});
  // A failing remote operation queues its one failure event behind them.
  auto fetch =
      service.execute(request(WorkspaceRequest::GitRemote{protocol::GitRemoteOperation::Fetch}));
  const WorkspaceError& failure = err(fetch);
  auto events = service.drain_events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].project_id, TempTree::kProjectId);
    // Numbering starts at 1 and follows the order of queuing, across pushed events and those the
    // service makes itself.
    EXPECT_EQ(events[i].event_seq, i + 1);
  }
  EXPECT_EQ(std::get<protocol::WorkspaceEvent::GitStatusChanged>(events[1].event.value).fingerprint,
            "b");
  const auto& progress = std::get<protocol::GitProgressEvent>(events[2].event.value);
  EXPECT_EQ(progress.operation_id.rfind("Fetch-", 0), 0u);
  EXPECT_EQ(progress.phase, "completed");
  EXPECT_EQ(progress.message, "[Fetch] FAILED \xC2\xB7 " + failure.message);
  // A failed operation still ends at 100 percent and completed; only `success` and the message
  // tell it from one that worked.
  EXPECT_EQ(progress.percent, 100);
  EXPECT_TRUE(progress.completed);
  EXPECT_EQ(progress.success, false);
  EXPECT_TRUE(service.drain_events().empty());
  service.push_event({protocol::WorkspaceEvent::GitStatusChanged{"c"}});
  // Draining empties the queue but does not restart the numbering: after 1 to 3 comes 4.
  EXPECT_EQ(service.drain_events().at(0).event_seq, 4u);
}

// One notifier rings for the service's events, from whichever thread queued them, and for its
// shells'.
TEST_F(WorkspaceServiceTest, EventNotifierRingsForWorkspaceEventsAndShellEvents) {
  testing::Rings rings;
  service.set_event_notifier(rings.notifier());
  // Joined at once, so the ring has happened before the count is read.
  std::thread([&] {
    service.push_event({protocol::WorkspaceEvent::GitStatusChanged{"a"}});
  }).join();
  EXPECT_EQ(rings.count(), 1u);
  EXPECT_EQ(service.drain_events().size(), 1u);
  (void)service.execute(request(WorkspaceRequest::GitRemote{protocol::GitRemoteOperation::Fetch}));
  EXPECT_EQ(rings.count(), 2u) << "the failed fetch's progress event";
  EXPECT_EQ(service.drain_events().size(), 1u);

  ASSERT_TRUE(service.ensure_workspace_shell(80, 24).has_value());
  // A lower bound, unlike the exact counts above, since the shell's output may ring as well, at a
  // time of its own.
  EXPECT_GE(rings.count(), 3u);
  const std::size_t before_close = rings.count();
  ASSERT_TRUE(service.close_workspace_shell().has_value());
  EXPECT_GT(rings.count(), before_close);
}

TEST_F(WorkspaceServiceTest, WorkspaceShellIsCreatedOnceAndReused) {
  // Without a shell, resizing is an error while closing succeeds, so closing can be repeated
  // freely.
  EXPECT_EQ(service.resize_workspace_shell(80, 24).error(),
            (WorkspaceServiceError{WorkspaceErrorCode::NotFound, "shell was not found", false}));
  EXPECT_TRUE(service.close_workspace_shell().has_value());  // nothing to close

  auto created = service.execute(request(WorkspaceRequest::ShellCreate{90, 30}));
  const auto& snap = std::get<protocol::ShellCreated>(ok(created).value).snapshot;
  EXPECT_EQ(snap.descriptor.cols, 90);
  // Gives the shell some output, so that the checks on the second create can tell a live position
  // from a fresh shell's zero.
  ASSERT_TRUE(service.shells().write_active(base::to_bytes("echo one\n")).has_value());
  ASSERT_TRUE(
      testing::eventually([&] { return service.shells().list().at(0).last_output_seq > 0; }));

  // A second create, whatever its size, hands back the live shell without bytes.
  auto again = service.execute(request(WorkspaceRequest::ShellCreate{10, 5}));
  const auto& live = std::get<protocol::ShellCreated>(ok(again).value).snapshot;
  EXPECT_EQ(live.descriptor.shell_id, snap.descriptor.shell_id);
  EXPECT_EQ(live.descriptor.cols, 90);
  EXPECT_GT(live.last_output_seq, 0u);
  // Equal first and last numbers with no bytes mean the snapshot only marks the current position;
  // the output so far is not repeated in it.
  EXPECT_EQ(live.first_output_seq, live.last_output_seq);
  EXPECT_TRUE(live.bytes.empty());
  auto gui = service.ensure_workspace_shell(80, 24);
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->shell_id, snap.descriptor.shell_id);

  ASSERT_TRUE(service.resize_workspace_shell(120, 50).has_value());
  auto list = service.execute(request(WorkspaceRequest::ShellList{}));
  const auto& shells = std::get<WorkspaceResponse::ShellList>(ok(list).value);
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].cols, 120);
  EXPECT_EQ(shells[0].rows, 50);

  ASSERT_TRUE(service.close_workspace_shell().has_value());
  EXPECT_TRUE(service.shells().list().empty());
  // Closing by id is stricter than close_workspace_shell(): a shell that is already gone is
  // reported as not found.
  auto closed = service.execute(request(WorkspaceRequest::ShellClose{snap.descriptor.shell_id}));
  EXPECT_EQ(err(closed).message, "shell was not found");
  service.execute(request(WorkspaceRequest::ShellCreate{80, 24}));
  EXPECT_TRUE(std::holds_alternative<WorkspaceResponse::Ack>(
      ok(service.execute(request(WorkspaceRequest::ShellCloseAll{}))).value));
  EXPECT_TRUE(service.shells().list().empty());
}

// ---- git children at the end, and projects whose path is not text ------------------------

namespace gt = git::testing;

// A repository with one staged change whose pre-commit hook records git's pid (the leader of
// the git child's session) in `flags`/pid and then waits until `flags`/release exists: a
// passphrase prompt nobody answers.
struct HeldCommit {
  gt::TempDir tmp;
  gt::TempDir flags;
  gt::TempDir messages;  // the temporary directory, where the message file goes
  // Set after `messages`, whose path it needs, and before any commit runs. As members are
  // destroyed in reverse, the variable is restored before that directory is removed.
  test_support::ScopedEnv tmpdir{"TMPDIR", messages.path().string()};
  gt::Repo repo{tmp.path() / "repo"};
  // HEAD before the held commit; finding it unchanged later shows that no commit was made.
  std::string base;

  HeldCommit() {
    repo.write("a.txt", "1\n");
    repo.commit_all("base");
    base = repo.head();
    repo.write("a.txt", "2\n");
    repo.git("add a.txt");
    const auto hook = repo.dir() / ".git" / "hooks" / "pre-commit";
    std::filesystem::create_directories(hook.parent_path());
    // The pid is written to pid.tmp and then renamed, so whoever sees `pid` exist reads a whole
    // number and never an empty file. $PPID is the hook shell's parent, which is git.
    std::ofstream(hook) << "#!/bin/sh\necho $PPID > " << gt::q((flags.path() / "pid.tmp").string())
                        << " && mv " << gt::q((flags.path() / "pid.tmp").string()) << " "
                        << gt::q((flags.path() / "pid").string()) << "\nwhile [ ! -e "
                        << gt::q((flags.path() / "release").string())
                        << " ]; do sleep 0.05; done\n";
    // git skips a hook that is not executable, and the commit would then go through unheld.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  ProjectRoot project() const {
    return ProjectRoot(std::filesystem::canonical(repo.dir()), TempTree::kProjectId);
  }
  // git's pid once the hook runs, 0 when it does not start within 10 s.
  pid_t wait_for_hook() const {
    const auto pid_file = flags.path() / "pid";
    if (!testing::eventually([&] { return std::filesystem::exists(pid_file); })) return 0;
    std::ifstream in(pid_file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  std::size_t message_files() const {
    std::size_t n = 0;
    // Matched by prefix, so other temporary files in the directory do not count.
    for (const auto& e : std::filesystem::directory_iterator(messages.path()))
      n += e.path().filename().string().starts_with("velomink-workspace-commit-") ? 1 : 0;
    return n;
  }
  // Whether git and the hook are all gone (left alone, the hook never ends: the ceiling only
  // bounds a hang); if not, the hook is let go, so that the commit can still finish.
  bool ended(pid_t sid) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!testing::live_session_members(sid).empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Looked at again because the loop ends either way, with the session empty or with the time
    // used up. Creating `release` lets a surviving hook finish, so a caller that then waits for
    // the commit does not hang.
    const bool ended = testing::live_session_members(sid).empty();
    if (!ended) std::ofstream(flags.path() / "release") << "";
    return ended;
  }
};

// For services built without the fake clock: the deadline, 2^48 - 1 ms, lies thousands of years
// ahead, so it cannot expire. There is no key, so each request really runs.
WorkspaceRequestEnvelope git_request(WorkspaceRequest::Variant op, std::string id = "git-req") {
  return WorkspaceRequestEnvelope{std::move(id), TempTree::kProjectId, 0xFFFF'FFFF'FFFF,
                                  std::nullopt, WorkspaceRequest{std::move(op)}};
}

TEST(WorkspaceServiceGitEnd, DroppingTheServiceEndsAHeldCommitAndItsHook) {
  HeldCommit held;
  auto service = WorkspaceService::create(held.project());
  // A copy of the git half shares the service's children, as it shares the write lock.
  git::GitService git = service->git();
  // Run on another thread because the call blocks for as long as the hook does. It uses the git
  // copy and not the service pointer, so it does not keep the service alive past the reset below.
  auto commit = std::async(std::launch::async, [&] {
    return git.git_commit({"held", false, false});
  });
  const pid_t sid = held.wait_for_hook();
  ASSERT_NE(sid, 0);
  EXPECT_EQ(held.message_files(), 1u);

  service.reset();
  // Checked before commit.get(): on failure ended() releases the hook, without which get() could
  // block for good.
  EXPECT_TRUE(held.ended(sid));
  auto r = commit.get();
  EXPECT_FALSE(r.has_value());
  // The interrupted commit cleans up after itself: no message file, no moved HEAD and no
  // index.lock that would block the next git command.
  EXPECT_EQ(held.message_files(), 0u);
  EXPECT_EQ(held.repo.head(), held.base);
  EXPECT_FALSE(std::filesystem::exists(held.repo.dir() / ".git" / "index.lock"));
}

TEST(WorkspaceServiceGitEnd, TheSessionsEndAnswersAHeldCommitAndStartsNoMoreGit) {
  HeldCommit held;
  auto service = WorkspaceService::create(held.project());
  // The lambda holds its own copy of the pointer, so the service outlives the running request and
  // the end has to be asked for explicitly.
  auto commit = std::async(std::launch::async, [service] {
    return service->execute(git_request(WorkspaceRequest::GitCommit{"held", false, false}));
  });
  const pid_t sid = held.wait_for_hook();
  ASSERT_NE(sid, 0);
  // While the session lives nothing is bounded, and cancel stays an acknowledgement.
  auto cancelled = service->execute(git_request(WorkspaceRequest::Cancel{"git-req"}, "cancel"));
  EXPECT_TRUE(std::holds_alternative<WorkspaceResponse::Ack>(
      std::get<WorkspaceResponse>(cancelled.result.value).value));
  // Still running 300 ms after the cancel, although the cancel named this commit's request id.
  EXPECT_EQ(commit.wait_for(300ms), std::future_status::timeout);

  service->end_git_children();
  // Checked without waiting: end_git_children() must return only once git and the hook are gone.
  EXPECT_TRUE(testing::live_session_members(sid).empty());
  // Bounded, so a commit that never returns fails here instead of blocking in get().
  ASSERT_EQ(commit.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(commit.get().result.ok());
  EXPECT_EQ(held.message_files(), 0u);
  EXPECT_EQ(held.repo.head(), held.base);

  // A request after the end starts no git (and so no hook) of its own.
  auto late = service->execute(git_request(WorkspaceRequest::GitStatus{}, "late"));
  ASSERT_FALSE(late.result.ok());
  EXPECT_EQ(std::get<WorkspaceError>(late.result.value).message, "workspace I/O failed");
}

// The project directory is bytes: a name that is not UTF-8, or that ends in a blank, is the
// directory files are listed in and git runs in, whatever its text on the wire looks like.
void expect_listed_and_status(const std::string& name) {
  // PrintToString escapes bytes that are not printable, which keeps the trace readable for these
  // names.
  SCOPED_TRACE(::testing::PrintToString(name));
  gt::TempDir tmp;
  gt::Repo repo(tmp.path() / name);
  // One committed file and, below, one untracked: the listing must show both, the status only the
  // second.
  repo.write("kept.txt", "1\n");
  repo.commit_all("base");
  repo.write("new.txt", "2\n");
  WorkspaceService service(
      ProjectRoot(std::filesystem::canonical(repo.dir()), TempTree::kProjectId));

  auto listed = service.execute(git_request(WorkspaceRequest::ListDirectory{"", 0, 100}));
  ASSERT_TRUE(listed.result.ok()) << std::get<WorkspaceError>(listed.result.value).message;
  std::vector<std::string> names;
  for (const auto& e :
       std::get<protocol::DirectoryPage>(std::get<WorkspaceResponse>(listed.result.value).value)
           .entries)
    names.push_back(e.name);
  // A superset, so further entries in the repository's root do not fail the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"kept.txt", "new.txt"}));

  auto status = service.execute(git_request(WorkspaceRequest::GitStatus{}));
  ASSERT_TRUE(status.result.ok()) << std::get<WorkspaceError>(status.result.value).message;
  const auto& st =
      std::get<protocol::GitStatus>(std::get<WorkspaceResponse>(status.result.value).value);
  ASSERT_EQ(st.changes.size(), 1u);
  EXPECT_EQ(st.changes[0].path, "new.txt");
  EXPECT_EQ(st.changes[0].status, "untracked");
}

TEST(WorkspaceServiceProjectBytes, ListsAndGivesGitStatusWhateverTheDirectorysName) {
  // A lone 0xE9 byte is not valid UTF-8; the other two names would change if a path were trimmed
  // or read line by line.
  for (const char* name : {"caf\xE9", "trailing ", "new\nline\n"}) expect_listed_and_status(name);
}

}  // namespace
}  // namespace velomink::workspace
