/*
 * Answers workspace requests and queues events for the app. execute() checks the project, the
 * deadline and the idempotency cache in that order, and only then lets dispatch() pick the handler
 * by the request's type. Handler errors travel as WsResult and become wire errors in to_result.
 * Events take a separate path: push_event() numbers and queues them, and drain_events() hands them
 * over. The workspace shell methods at the end act on the one live shell and need no id from the
 * caller.
 */
#include "workspace/workspace_service.hpp"

#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

#include "protocol/msgpack/writer.hpp"

namespace velomink::workspace {

using protocol::WorkspaceErrorCode;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;
using protocol::WorkspaceResult;

namespace {

WorkspaceServiceError not_in_this_build() {
  return {WorkspaceErrorCode::Unsupported, "operation is not available in this build", false};
}
WorkspaceServiceError needs_terminal_stream() {
  return {WorkspaceErrorCode::Unsupported, "shell synchronization requires terminal_stream_v2",
          false};
}

// A value that begins with '-' would be read as an option on a git command line, not as a name.
bool refused_argument(std::string_view s) { return s.empty() || s.front() == '-'; }

std::string_view display_name(protocol::GitRemoteOperation kind) {
  switch (kind) {
    case protocol::GitRemoteOperation::Fetch:
      return "Fetch";
    case protocol::GitRemoteOperation::Pull:
      return "Pull";
    case protocol::GitRemoteOperation::Push:
      return "Push";
  }
  return "Fetch";
}

// These bytes become part of the cache key beside the client's own key string, so the key stands
// for one particular operation.
base::Bytes encode_operation(const WorkspaceRequest& op) {
  base::Bytes out;
  protocol::msgpack::VecWriter w{protocol::msgpack::VecSink(out)};
  WorkspaceRequest::write(w, op);
  return out;
}

WorkspaceResult to_result(WsResult<WorkspaceResponse> r) {
  if (r) return WorkspaceResult{std::move(*r)};
  return WorkspaceResult{r.error().to_wire()};
}

// Successes and final errors are kept for replay. A retryable error such as "workspace is busy" is
// not, or a retry would get the old refusal back.
bool cacheable(const WorkspaceResult& r) {
  const auto* err = std::get_if<protocol::WorkspaceError>(&r.value);
  return err == nullptr || !err->retryable;
}

}  // namespace

// The clock is held by plain pointer, so one passed in options must outlive the service.
WorkspaceService::WorkspaceService(ProjectRoot root, ServiceOptions options)
    : root_(root),
      clock_(options.clock ? options.clock : &base::SystemClock::instance()),
      files_(root),
      shells_(root, std::move(options.shells)) {}

std::shared_ptr<WorkspaceService> WorkspaceService::create(ProjectRoot root, ServiceOptions options) {
  return std::make_shared<WorkspaceService>(std::move(root), std::move(options));
}

protocol::WorkspaceCapabilities WorkspaceService::capabilities() {
  return protocol::WorkspaceCapabilities{true,  true, true, true, FileService::kMaxPageSize,
                                         static_cast<std::uint16_t>(FileService::kDirectoryEntryCap),
                                         20,    kTextPreviewLimit, kImagePreviewLimit, 3};
}

std::uint64_t WorkspaceService::unix_ms_saturated() const {
  // A clock set before 1970 gives a negative value, which would turn into a huge number if cast
  // directly.
  std::int64_t ms = clock_->unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

protocol::WorkspaceResponseEnvelope WorkspaceService::execute(
    protocol::WorkspaceRequestEnvelope request) {
  protocol::WorkspaceResponseEnvelope response;
  response.request_id = std::move(request.request_id);
  response.project_id = root_.project_id();

  // The reply carries this service's own project id, even when the request named a different
  // project.
  if (request.project_id != root_.project_id()) {
    response.result = WorkspaceResult{WorkspaceServiceError::outside_project().to_wire()};
    return response;
  }
  // A clock before 1970 cannot judge a deadline; 0 is always in the past otherwise.
  if (std::int64_t now_ms = clock_->unix_ms();
      now_ms >= 0 && request.deadline_unix_ms < static_cast<std::uint64_t>(now_ms)) {
    response.result = WorkspaceResult{
        protocol::WorkspaceError{WorkspaceErrorCode::Timeout, "workspace request timed out", true}};
    return response;
  }

  std::optional<IdempotencyCache::Key> key;
  if (request.idempotency_key) {
    // The key string is moved out of the request; after this only request.operation is read.
    key = IdempotencyCache::make_key(std::move(*request.idempotency_key),
                                     encode_operation(request.operation));
    // Cache times come from the steady clock, so a change of the wall clock does not affect them.
    // Deadlines need the wall clock because the client states them in Unix time.
    if (auto hit = idempotency_.lookup(*key, clock_->steady_now())) {
      // Only the result is replayed. The request id in the reply is that of the current request.
      response.result = std::move(*hit);
      return response;
    }
  }

  try {
    response.result = to_result(dispatch(request.operation));
  } catch (...) {
    // An operation that throws still answers, as an I/O failure the app may retry.
    response.result = WorkspaceResult{WorkspaceServiceError::io(EIO).to_wire()};
  }

  // A retryable error says the same request may succeed later, so it is never replayed.
  if (key && cacheable(response.result)) idempotency_.store(*key, clock_->steady_now(), response.result);
  return response;
}

WsResult<WorkspaceResponse> WorkspaceService::dispatch(const WorkspaceRequest& op) {
  using R = WsResult<WorkspaceResponse>;
  // Turns a service's typed result into the common response: an error passes through unchanged,
  // and a value is moved into the response variant.
  auto wrap = [](auto r) -> R {
    if (!r) return ws_fail(std::move(r).error());
    return WorkspaceResponse{std::move(*r)};
  };
  return std::visit(
      [&](const auto& args) -> R {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, WorkspaceRequest::Capabilities>) {
          return WorkspaceResponse{capabilities()};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::Cancel>) {
          return WorkspaceResponse{WorkspaceResponse::Ack{}};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ListDirectory>) {
          return wrap(files_.list(args.path, args.offset, args.limit));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::SearchFiles>) {
          return wrap(files_.search(args.query, args.limit));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCheckout>) {
          // The argument is checked before the operation is refused, so a malformed reference gets
          // InvalidRequest and not Unsupported.
          if (refused_argument(args.reference))
            return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid ref", false);
          return ws_fail(not_in_this_build());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCreateTag>) {
          if (refused_argument(args.name) || refused_argument(args.target))
            return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid tag", false);
          return ws_fail(not_in_this_build());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellList>) {
          return WorkspaceResponse{shells_.list()};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellCreate>) {
          // Goes through ensure_shell, so a client that asks again while a shell is live gets that
          // shell instead of "workspace is busy".
          auto snap = ensure_shell(args.cols, args.rows);
          if (!snap) return ws_fail(snap.error());
          return WorkspaceResponse{protocol::ShellCreated{std::move(*snap)}};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellInput> ||
                             std::is_same_v<T, WorkspaceRequest::ShellResize> ||
                             std::is_same_v<T, WorkspaceRequest::ShellSnapshot>) {
          return ws_fail(needs_terminal_stream());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellClose>) {
          // Runs on the caller's thread and may take as long as the close grace period, 1 second
          // by default, when the shell's processes ignore SIGHUP.
          auto r = shells_.close(args.shell_id);
          if (!r) return ws_fail(r.error());
          return WorkspaceResponse{WorkspaceResponse::Ack{}};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellCloseAll>) {
          auto r = shells_.close_all();
          if (!r) return ws_fail(r.error());
          return WorkspaceResponse{WorkspaceResponse::Ack{}};
        } else {
          // read_file and the git operations are served by their own services.
          return ws_fail(not_in_this_build());
        }
      },
      op.value);
}

void WorkspaceService::push_event(protocol::WorkspaceEvent event) {
  // The counter stays locked until the event is queued, so queue order is sequence order.
  std::lock_guard seq_lock(event_seq_mutex_);
  // Stays at the maximum instead of wrapping, so a later event never gets a smaller number than an
  // earlier one.
  if (event_seq_ != std::numeric_limits<std::uint64_t>::max()) ++event_seq_;
  // Taken second, inside the sequence lock. drain_events() takes only this one, so the two cannot
  // deadlock.
  std::lock_guard lock(events_mutex_);
  events_.push_back({root_.project_id(), event_seq_, std::move(event)});
}

std::vector<protocol::WorkspaceEventEnvelope> WorkspaceService::drain_events() {
  std::lock_guard lock(events_mutex_);
  std::vector<protocol::WorkspaceEventEnvelope> out(std::make_move_iterator(events_.begin()),
                                                     std::make_move_iterator(events_.end()));
  // The envelopes were moved from above but still sit in the queue as empty shells of themselves
  // until this clears them.
  events_.clear();
  return out;
}

// A fetch at Unix time 1700000000000 ms gets the id "Fetch-1700000000000".
std::string WorkspaceService::remote_operation_id(protocol::GitRemoteOperation kind) const {
  std::string id(display_name(kind));
  id.append("-").append(std::to_string(unix_ms_saturated()));
  return id;
}

void WorkspaceService::queue_remote_progress(std::string_view display, const std::string& operation_id,
                                             const WsResult<std::vector<std::string>>& outcome) {
  // A failure becomes one closing event at 100 percent, marked as not successful, with text such
  // as "[Fetch] FAILED", a middle dot and the error message.
  if (!outcome) {
    std::string message;
    message.append("[").append(display).append("] FAILED \xC2\xB7 ").append(outcome.error().message);
    push_event({protocol::GitProgressEvent{operation_id, "completed", std::move(message), 100, true,
                                           false}});
    return;
  }
  const auto& lines = *outcome;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the last line closes the operation. Three lines give "summary", "summary" and
    // "completed", and the third alone carries 100 percent and success.
    bool last = i + 1 == lines.size();
    protocol::GitProgressEvent e{operation_id, last ? "completed" : "summary", lines[i],
                                 std::nullopt, last, std::nullopt};
    if (last) {
      e.percent = 100;
      e.success = true;
    }
    push_event({std::move(e)});
  }
}

WsResult<protocol::ShellSnapshot> WorkspaceService::ensure_shell(std::uint16_t cols,
                                                                 std::uint16_t rows) {
  // list() leaves out ended shells, so one that has exited but is not yet drained does not prevent
  // a new one.
  auto live = shells_.list();
  if (!live.empty()) {
    // The live shell keeps its present size; cols and rows apply only to a shell created below. A
    // caller that needs its own size has to resize afterwards.
    const auto& d = live.front();
    return protocol::ShellSnapshot{d, d.last_output_seq, d.last_output_seq, {}, false};
  }
  // If another thread created a shell since the list was taken, create() notices under its own
  // lock and answers "workspace is busy".
  return shells_.create(cols, rows);
}

WsResult<protocol::ShellDescriptor> WorkspaceService::ensure_workspace_shell(std::uint16_t cols,
                                                                             std::uint16_t rows) {
  auto snap = ensure_shell(cols, rows);
  if (!snap) return ws_fail(snap.error());
  return std::move(snap->descriptor);
}

WsStatus WorkspaceService::resize_workspace_shell(std::uint16_t cols, std::uint16_t rows) {
  // The shell can be removed between this lookup and the resize, which then reports "shell was not
  // found" as well.
  auto id = shells_.active_shell_id();
  if (!id) return ws_fail(WorkspaceErrorCode::NotFound, "shell was not found", false);
  return shells_.resize(*id, cols, rows);
}

WsStatus WorkspaceService::close_workspace_shell() {
  auto id = shells_.active_shell_id();
  // With no live shell there is nothing to end, so this succeeds where a resize would fail. A
  // shell that has exited on its own is left for the next drain to report.
  if (!id) return {};
  return shells_.close(*id);
}

}  // namespace velomink::workspace
