#include "relay/session/workspace_requests.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/diagnostics.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;

namespace {

protocol::WorkspaceResponseEnvelope execute_guarded(workspace::WorkspaceService& service,
                                                    protocol::WorkspaceRequestEnvelope request) {
  std::string request_id = request.request_id;
  try {
    return service.execute(std::move(request));
  } catch (...) {
    protocol::WorkspaceResponseEnvelope failed;
    failed.request_id = std::move(request_id);
    failed.project_id = service.root().project_id();
    failed.result = protocol::WorkspaceResult{protocol::WorkspaceError{
        protocol::WorkspaceErrorCode::Internal, "workspace I/O failed", true}};
    return failed;
  }
}

}  // namespace

runtime::Task<void> workspace_request_task(protocol::WorkspaceRequestEnvelope request,
                                           std::shared_ptr<workspace::WorkspaceService> service,
                                           std::shared_ptr<SessionChannels> channels,
                                           SessionLogFn log) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Its turn comes once the answers still waiting to be sent leave room for one more; until
  // then it holds only the request. A budget closed meanwhile means the session is ending.
  auto turn_taken = channels->workspace_answers.take_turn();
  WorkspaceAnswerBudget::Token turn = co_await std::move(turn_taken);
  if (!turn) co_return;
  const auto started = std::chrono::steady_clock::now();
  const protocol::WorkspaceRequest operation = request.operation;

  // On the request pool of this runtime, never the small blocking pool: a slow request (a git
  // hook, a file monitor) must not hold up the status sampling or the session's end.
  auto executor = co_await asio::this_coro::executor;
  auto& pool = runtime::request_pool(asio::query(executor, asio::execution::context));
  auto job = runtime::run_on_request_pool(pool, [service, request = std::move(request)]() mutable {
    return execute_guarded(*service, std::move(request));
  });
  std::optional<protocol::WorkspaceResponseEnvelope> executed = co_await std::move(job);
  if (!executed) co_return;  // the task was cancelled: nothing to answer
  protocol::WorkspaceResponseEnvelope response = std::move(*executed);

  std::optional<protocol::WorkspaceErrorCode> error_code;
  if (const auto* error = std::get_if<protocol::WorkspaceError>(&response.result.value))
    error_code = error->code;
  protocol::PlainMsg msg{std::move(response)};
  const std::uint64_t response_bytes = protocol::plain_msg_encoded_len(msg);
  const auto elapsed =
      std::max(std::chrono::steady_clock::now() - started, std::chrono::steady_clock::duration{0});
  if (log)
    log("INFO", diagnostics::workspace_diagnostic_line(
                    operation, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                    response_bytes, error_code));

  // The answer holds its size until the output task has taken it; the turn ends now, so that
  // the next request is let run against the answer's real size.
  PtyEvent::Plain answer{std::move(msg), channels->workspace_answers.hold(
                                             static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 response_bytes, kMaxUnsentWorkspaceAnswerBytes)))};
  turn.reset();
  // Beside pty_events, not through it: queued behind the child's output there, the answer would
  // wait for all of it to be fed. A closed channel: the output task has ended, the answer is
  // dropped.
  send_workspace_response(channels->workspace_responses, std::move(answer));
}

}  // namespace velomink::relay::session
