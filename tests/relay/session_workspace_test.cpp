// Workspace requests from the app: each runs on the blocking pool through the session's
// service, is answered on the queue of finished answers, unordered against the others, and
// leaves one diagnostic line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "protocol/encoded_len.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/workspace_requests.hpp"
#include "session_input_fixture.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;
namespace asio = boost::asio;
using protocol::WorkspaceRequest;
using protocol::WorkspaceRequestEnvelope;
using protocol::WorkspaceResponseEnvelope;

// The real service, with requests for the directory "slow" held until released and for
// "throw" failing by exception.
class ScriptedService final : public workspace::WorkspaceService {
 public:
  using WorkspaceService::WorkspaceService;
  // One promise frees every held request, as a shared future can be waited on by many threads. It
  // can be set only once, and must be declared before the future that is initialised from it.
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};

 protected:
  // Blocks the calling thread, not just a coroutine, so a held request occupies its worker until
  // the release. After that "slow" goes on to a real listing, while "throw" never reaches the base
  // class.
  workspace::WsResult<protocol::WorkspaceResponse> dispatch(const WorkspaceRequest& op) override {
    if (const auto* list = std::get_if<WorkspaceRequest::ListDirectory>(&op.value)) {
      if (list->path == "slow") released.wait();
      if (list->path == "throw") throw std::runtime_error("boom");
    }
    return WorkspaceService::dispatch(op);
  }
};

struct Project {
  Project() {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // projects within one: process 1234 gets vm-ws-1234-0, then vm-ws-1234-1.
    dir = std::filesystem::temp_directory_path() /
          ("vm-ws-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir / "slow");
    std::filesystem::create_directories(dir / "throw");
    service = std::make_shared<ScriptedService>(
        workspace::ProjectRoot(std::filesystem::canonical(dir), std::string(32, 'a')));
  }
  ~Project() { std::filesystem::remove_all(dir); }

  // The default project id is the one the service's root was built with, so a request is foreign
  // only when a test passes another id.
  WorkspaceRequestEnvelope request(std::string id, WorkspaceRequest op,
                                   std::string project = std::string(32, 'a')) {
    return WorkspaceRequestEnvelope{std::move(id), std::move(project), UINT64_MAX, std::nullopt,
                                    std::move(op)};
  }
  static WorkspaceRequest list(std::string path) {
    return WorkspaceRequest{WorkspaceRequest::ListDirectory{std::move(path), 0, 10}};
  }

  static inline int counter = 0;
  std::filesystem::path dir;
  std::shared_ptr<ScriptedService> service;
};

// The workspace responses queued for the output task, waiting for `count` of them.
std::vector<WorkspaceResponseEnvelope> responses(SessionFixture& f, std::size_t count) {
  // Polls the session's queued events and keeps only workspace responses, dropping other kinds. A
  // batch is taken whole, so the result can exceed `count`; after the time limit it can fall
  // short. Callers therefore assert the size before indexing.
  std::vector<WorkspaceResponseEnvelope> out;
  const auto until = std::chrono::steady_clock::now() + 60s;  // only bounds a hang
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto& m : f.plain_events())
      if (auto* r = std::get_if<WorkspaceResponseEnvelope>(&m.value)) out.push_back(std::move(*r));
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// Each request gets a strand of its own, so two started in a row can overlap. The future becomes
// ready when the task ends, and dropping it does not wait, unlike one from std::async.
std::future<void> spawn(SessionFixture& f, Project& p, WorkspaceRequestEnvelope request) {
  auto ctx = f.context();
  return asio::co_spawn(
      f.rt.new_strand(),
      workspace_request_task(std::move(request), p.service, f.channels, ctx.hooks.log),
      asio::use_future);
}

// Each request is waited for before the next starts. That fixes the order of both responses and
// log lines, so index i means the same request in `got`, `lines`, `ops` and `codes`.
TEST(SessionWorkspace, ResponsesCarryTheirIdsAndEachRequestLogsOneLine) {
  SessionFixture f;
  Project p;
  p.service->release.set_value();
  spawn(f, p, p.request("ok", WorkspaceRequest{WorkspaceRequest::Capabilities{}})).wait();
  // The foreign project id alone causes the refusal, since a capabilities request names no path.
  spawn(f, p,
        p.request("elsewhere", WorkspaceRequest{WorkspaceRequest::Capabilities{}},
                  std::string(32, 'b')))
      .wait();
  spawn(f, p, p.request("boom", Project::list("throw"))).wait();
  auto got = responses(f, 3);
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].request_id, "ok");
  EXPECT_TRUE(got[0].result.ok());
  EXPECT_EQ(got[1].request_id, "elsewhere");
  EXPECT_EQ(std::get<protocol::WorkspaceError>(got[1].result.value).code,
            protocol::WorkspaceErrorCode::PathOutsideProject);
  // An operation that throws is still answered, as a failure the app may retry.
  EXPECT_EQ(got[2].request_id, "boom");
  EXPECT_EQ(std::get<protocol::WorkspaceError>(got[2].result.value),
            (protocol::WorkspaceError{protocol::WorkspaceErrorCode::Internal,
                                      "workspace I/O failed", true}));

  // Diagnostics are off in this session, yet every request has its line, with the exact size
  // of the message that carries the response.
  const auto lines = f.lines("INFO");
  ASSERT_EQ(lines.size(), 3u);
  const char* ops[] = {"capabilities", "capabilities", "list_directory"};
  const char* codes[] = {"none", "path_outside_project", "internal"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Encoding the received response again gives the expected size, so `got` must still be intact
    // here. The regex has to match the whole line: for i = 1 that is op=capabilities, any digits
    // for the time, this size, and error_code=path_outside_project, with nothing after it.
    const auto bytes = protocol::plain_msg_encoded_len(PlainMsg{got[i]});
    const std::regex line(
        fmt::format("workspace_request op={} elapsed_ms=[0-9]+ response_bytes={} error_code={}",
                    ops[i], bytes, codes[i]));
    EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
  }
}

// If requests ran one behind the other, "fast" would be stuck behind the held "slow" and its wait
// would run out.
TEST(SessionWorkspace, RequestsRunAtOnceAndAreAnsweredAsTheyFinish) {
  SessionFixture f;
  Project p;
  auto slow = spawn(f, p, p.request("slow", Project::list("slow")));
  auto fast = spawn(f, p, p.request("fast", Project::list("")));
  ASSERT_EQ(fast.wait_for(30s), std::future_status::ready);
  auto first = responses(f, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].request_id, "fast");
  // Released only once the fast answer is in hand; any earlier and the order of the two answers
  // would be a race.
  p.service->release.set_value();
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  auto second = responses(f, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].request_id, "slow");
}

TEST(SessionWorkspace, AResponseForAnEndedOutputTaskIsDropped) {
  SessionFixture f;
  Project p;
  // Closed before the request starts, so its answer has nowhere to go. The task must still finish
  // rather than wait on the queue, and must still write its line.
  f.channels->workspace_responses.close();
  auto done = spawn(f, p, p.request("late", WorkspaceRequest{WorkspaceRequest::Capabilities{}}));
  EXPECT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.lines("INFO").size(), 1u);
}

// Goes through the handler with sealed frames instead of calling the task directly. No future is
// available this way, so polling for the responses is what waits for the work, and the ids are
// compared as a set because either may finish first.
TEST(SessionWorkspace, TheInputTaskStartsOneTaskPerRequestFrame) {
  SessionFixture f;
  Project p;
  p.service->release.set_value();
  auto ctx = f.context();
  ctx.workspace = p.service;
  WritingHandler h(ctx);
  h.on_binary(
      f.sealed(PlainMsg{p.request("a", WorkspaceRequest{WorkspaceRequest::Capabilities{}})}));
  h.on_binary(f.sealed(PlainMsg{p.request("b", Project::list(""))}));
  auto got = responses(f, 2);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> ids{got[0].request_id, got[1].request_id};
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velomink::relay::session
