#pragma once
// One task per workspace request from the app: the session's WorkspaceService runs it on the
// runtime's request pool (never on a runtime worker, nor on the small blocking pool), one
// diagnostic line is logged, and the response goes to the output task as a ready message. Requests
// are independent: several may run at once and their responses leave in the order in which they
// finish.
//
// Relay coroutine code only: this header brings in Asio.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/input_log.hpp"
#include "relay/session/state.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {

// Runs `request` once the session's workspace answer budget gives it its turn, logs
// "workspace_request op=… elapsed_ms=… response_bytes=… error_code=…" at INFO and queues the
// `workspace_response` on workspace_responses, holding its size of the budget until the
// output task has taken it; a closed channel drops it, and a budget closed before the turn came
// drops the request. An execution that throws is answered as an internal I/O failure the app
// may retry.
runtime::Task<void> workspace_request_task(protocol::WorkspaceRequestEnvelope request,
                                           std::shared_ptr<workspace::WorkspaceService> service,
                                           std::shared_ptr<SessionChannels> channels,
                                           SessionLogFn log);

}  // namespace velomink::relay::session
