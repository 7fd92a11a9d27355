/*
 * Takes a request through the project check, the deadline check and the cache lookup, then hands
 * its operation to the file, git or shell part and turns the outcome into a wire result. Events
 * from the git part come in through a callback to push_event and wait, numbered, until
 * drain_events takes them. The workspace shell methods at the end use the same shell manager as
 * the shell operations in dispatch, so both act on the same shells.
 */
#include "workspace/service/workspace_service.hpp"

#include <cerrno>
#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

#include "protocol/msgpack/writer.hpp"
#include "workspace/files/preview.hpp"

namespace velomink::workspace {

using protocol::WorkspaceErrorCode;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;
using protocol::WorkspaceResult;

namespace {

WorkspaceServiceError needs_terminal_stream() {
  return {WorkspaceErrorCode::Unsupported, "shell synchronization requires terminal_stream_v2",
          false};
}

// Encodes the operation with its arguments, so the same idempotency key sent with, say, another
// path gives another digest and misses the cache.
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

// Successes and final errors are kept. Replaying a final error is right because the same request
// would fail the same way again.
bool cacheable(const WorkspaceResult& r) {
  const auto* err = std::get_if<protocol::WorkspaceError>(&r.value);
  return err == nullptr || !err->retryable;
}

}  // namespace

// The file, git and shell parts each get the root, and root_ keeps its own for the project id. The
// git callback captures this, which stays valid because the service can be neither copied nor
// moved.
WorkspaceService::WorkspaceService(ProjectRoot root, ServiceOptions options)
    : root_(root),
      clock_(options.clock ? options.clock : &base::SystemClock::instance()),
      files_(root),
      git_(root, [this](protocol::WorkspaceEvent e) { push_event(std::move(e)); }),
      shells_(root, std::move(options.shells)) {}

// A call of execute holds the service, so nothing of it runs here; what may still run are git
// children of copies of the git half, which share the children.
WorkspaceService::~WorkspaceService() {
  // Has to happen in the body, while all members still exist: the event queue and its mutexes are
  // declared after git_ and so are destroyed before it, yet the git callback uses them.
  end_git_children();
}

void WorkspaceService::end_git_children() {
  git_.end_children();
}

std::shared_ptr<WorkspaceService> WorkspaceService::create(ProjectRoot root,
                                                           ServiceOptions options) {
  // The last holder to let go runs the destructor, which may block while git children are ended.
  return std::make_shared<WorkspaceService>(std::move(root), std::move(options));
}

protocol::WorkspaceCapabilities WorkspaceService::capabilities() {
  // The values are matched by position, so their order must follow the fields of
  // WorkspaceCapabilities. The preview limits are the same constants that dispatch passes to the
  // file reader, which keeps what is advertised equal to what is applied.
  return protocol::WorkspaceCapabilities{
      true,
      true,
      true,
      true,
      FileService::kMaxPageSize,
      static_cast<std::uint16_t>(FileService::kDirectoryEntryCap),
      20,
      kTextPreviewLimit,
      kImagePreviewLimit,
      3};
}

protocol::WorkspaceResponseEnvelope WorkspaceService::execute(
    protocol::WorkspaceRequestEnvelope request) {
  protocol::WorkspaceResponseEnvelope response;
  // Both ids are filled in before any check, so early refusals carry them too. The project id is
  // the service's own, even when the request named another.
  response.request_id = std::move(request.request_id);
  response.project_id = root_.project_id();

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
    key = IdempotencyCache::make_key(std::move(*request.idempotency_key),
                                     encode_operation(request.operation));
    // A hit is answered under the new request's id and without calling dispatch, so a repeated
    // commit does not commit twice. The lookup comes after the deadline check, so an overdue
    // repeat gets the timeout even if its result is stored.
    if (auto hit = idempotency_.lookup(*key, clock_->steady_now())) {
      response.result = std::move(*hit);
      return response;
    }
  }

  try {
    // dispatch reports expected failures as values, which to_result turns into wire errors; the
    // catch below is for exceptions alone.
    response.result = to_result(dispatch(request.operation));
  } catch (...) {
    // An operation that throws still answers, as an I/O failure the app may retry.
    response.result = WorkspaceResult{WorkspaceServiceError::io(EIO).to_wire()};
  }

  // A retryable error says the same request may succeed later, so it is never replayed.
  if (key && cacheable(response.result))
    idempotency_.store(*key, clock_->steady_now(), response.result);
  return response;
}

WsResult<WorkspaceResponse> WorkspaceService::dispatch(const WorkspaceRequest& op) {
  using R = WsResult<WorkspaceResponse>;
  // Lifts a handler's typed result into the common response type: an error passes through
  // unchanged and a value is moved into a WorkspaceResponse. It suits handlers that return a
  // payload; those with a bare status build their Ack by hand.
  auto wrap = [](auto r) -> R {
    if (!r) return ws_fail(std::move(r).error());
    return WorkspaceResponse{std::move(*r)};
  };
  // The branch is picked at compile time for each alternative of the request variant. A new
  // alternative without a branch falls to the last else, where the static_assert stops the build.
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
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ReadFile>) {
          // Previews come from a free function instead of files_, so the root and the limits are
          // passed along. The database limit is used here but is not among the advertised
          // capabilities.
          return wrap(files::read_file_preview(
              root_, args,
              files::PreviewLimits{kTextPreviewLimit, kImagePreviewLimit, kDatabasePreviewLimit}));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitSummary>) {
          return wrap(git_.git_summary());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitStatus>) {
          return wrap(git_.git_status());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitDiff>) {
          return wrap(git_.git_diff(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitHistory>) {
          return wrap(git_.git_history(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCommitDetail>) {
          return wrap(git_.git_commit_detail(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitListRefs>) {
          return wrap(git_.git_list_refs());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitStage>) {
          return wrap(git_.git_stage(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitUnstage>) {
          return wrap(git_.git_unstage(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitDiscard>) {
          return wrap(git_.git_discard(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitApplyPatch>) {
          return wrap(git_.git_apply_patch(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCheckout>) {
          return wrap(git_.git_checkout(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCreateBranch>) {
          return wrap(git_.git_create_branch(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitRenameBranch>) {
          return wrap(git_.git_rename_branch(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitDeleteBranch>) {
          return wrap(git_.git_delete_branch(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCreateTag>) {
          return wrap(git_.git_create_tag(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCommit>) {
          return wrap(git_.git_commit(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitRemote>) {
          return wrap(git_.git_remote(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitCommitAction>) {
          return wrap(git_.git_commit_action(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::GitReset>) {
          return wrap(git_.git_reset(args));
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellList>) {
          // Listing yields a plain value and has no error to pass on, so wrap is not needed.
          return WorkspaceResponse{shells_.list()};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellCreate>) {
          // Does not always start a shell: if one is live, ensure_shell returns that one and the
          // requested size is not applied.
          auto snap = ensure_shell(args.cols, args.rows);
          if (!snap) return ws_fail(snap.error());
          return WorkspaceResponse{protocol::ShellCreated{std::move(*snap)}};
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellInput> ||
                             std::is_same_v<T, WorkspaceRequest::ShellResize> ||
                             std::is_same_v<T, WorkspaceRequest::ShellSnapshot>) {
          // Refused as not retryable, because repeating the request over this path cannot succeed.
          return ws_fail(needs_terminal_stream());
        } else if constexpr (std::is_same_v<T, WorkspaceRequest::ShellClose>) {
          // Closes the shell named in the request, unlike close_workspace_shell, which looks up
          // the active one itself.
          auto r = shells_.close(args.shell_id);
          if (!r) return ws_fail(r.error());
          return WorkspaceResponse{WorkspaceResponse::Ack{}};
        } else {
          static_assert(std::is_same_v<T, WorkspaceRequest::ShellCloseAll>,
                        "every operation has its handler");
          auto r = shells_.close_all();
          if (!r) return ws_fail(r.error());
          return WorkspaceResponse{WorkspaceResponse::Ack{}};
        }
      },
      op.value);
}

void WorkspaceService::push_event(protocol::WorkspaceEvent event) {
  {
    // The counter stays locked until the event is queued, so queue order is sequence order.
    std::lock_guard seq_lock(event_seq_mutex_);
    // Counts before use, so the first event gets 1. At the largest value the counter stays put
    // instead of wrapping to 0, which would make new events look older than queued ones.
    if (event_seq_ != std::numeric_limits<std::uint64_t>::max()) ++event_seq_;
    // Taken inside the sequence lock; any code needing both must keep this order to avoid a
    // deadlock. Without the outer lock, a thread holding number 6 could queue ahead of the one
    // holding 5.
    std::lock_guard lock(events_mutex_);
    events_.push_back({root_.project_id(), event_seq_, std::move(event)});
  }
  // Called with both locks released, since a callback that goes straight to drain_events would
  // otherwise block on events_mutex_.
  events_notifier_.notify();
}

void WorkspaceService::set_event_notifier(const std::function<void()>& notify) {
  // The same callback serves both sources and takes no argument, so whoever is woken must look at
  // the shells' events as well as this queue.
  shells_.set_event_notifier(notify);
  events_notifier_.set(notify);
}

std::vector<protocol::WorkspaceEventEnvelope> WorkspaceService::drain_events() {
  std::lock_guard lock(events_mutex_);
  // Moves the events out and clears the queue under one lock. The clear is needed because moving
  // leaves emptied elements behind, and an event pushed between two separate locks would be lost.
  std::vector<protocol::WorkspaceEventEnvelope> out(std::make_move_iterator(events_.begin()),
                                                    std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

WsResult<protocol::ShellSnapshot> WorkspaceService::ensure_shell(std::uint16_t cols,
                                                                 std::uint16_t rows) {
  auto live = shells_.list();
  if (!live.empty()) {
    const auto& d = live.front();
    // Both sequence numbers are the last one put out, so the snapshot covers no output: with
    // last_output_seq at 42 it says 42 and 42 with no bytes. The caller's cols and rows are
    // ignored here; resize_workspace_shell changes a live shell's size.
    return protocol::ShellSnapshot{d, d.last_output_seq, d.last_output_seq, {}, false};
  }
  return shells_.create(cols, rows);
}

WsResult<protocol::ShellDescriptor> WorkspaceService::ensure_workspace_shell(std::uint16_t cols,
                                                                             std::uint16_t rows) {
  auto snap = ensure_shell(cols, rows);
  if (!snap) return ws_fail(snap.error());
  // Keeps the descriptor alone, for callers that do not need the snapshot's sequence numbers or
  // bytes.
  return std::move(snap->descriptor);
}

WsStatus WorkspaceService::resize_workspace_shell(std::uint16_t cols, std::uint16_t rows) {
  auto id = shells_.active_shell_id();
  // Not retryable, as a shell has to be created before the same call can work.
  if (!id) return ws_fail(WorkspaceErrorCode::NotFound, "shell was not found", false);
  return shells_.resize(*id, cols, rows);
}

WsStatus WorkspaceService::close_workspace_shell() {
  auto id = shells_.active_shell_id();
  // An empty WsStatus means success, so closing twice in a row is no error.
  if (!id) return {};
  return shells_.close(*id);
}

}  // namespace velomink::workspace
