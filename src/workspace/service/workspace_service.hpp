#pragma once
// The single entry point through which the paired app works on the project: checks that a
// request is meant for this project and not overdue, answers repeats from the idempotency
// cache, runs one of the 31 operations and always answers an envelope (every failure is a
// WorkspaceError inside it). It also queues workspace events for the relay session's event
// pump, which it wakes through an installed notifier, and drives the workspace shell for the
// relay session's output task.
//
// Synchronous and thread-safe: the relay session calls execute from its blocking pool, any
// number at once, and shares the service by reference count.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/files/file_service.hpp"
#include "workspace/git/git_service.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service/idempotency_cache.hpp"
#include "workspace/service_error.hpp"
#include "workspace/shell/shell_manager.hpp"

namespace velomink::workspace {

struct ServiceOptions {
  const base::Clock* clock = nullptr;  // nothing: the system clock
  ShellOptions shells;
};

class WorkspaceService {
 public:
  // The byte limits of file previews and the advertised capabilities.
  static constexpr std::uint32_t kTextPreviewLimit = 524'288;
  static constexpr std::uint32_t kImagePreviewLimit = 1'048'576;
  static constexpr std::uint32_t kDatabasePreviewLimit = 67'108'864;

  // `root` holds the project's real path and the id the relay session made for it.
  explicit WorkspaceService(ProjectRoot root, ServiceOptions options = {});
  // Ends the git children still running, as end_git_children does.
  virtual ~WorkspaceService();
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  static std::shared_ptr<WorkspaceService> create(ProjectRoot root, ServiceOptions options = {});

  // Never fails as a call; blocks for as long as the operation runs.
  protocol::WorkspaceResponseEnvelope execute(protocol::WorkspaceRequestEnvelope request);

  // Numbers the event (1 for the first) and queues it.
  void push_event(protocol::WorkspaceEvent event);
  // Every queued event, in queue order; the queue is left empty.
  std::vector<protocol::WorkspaceEventEnvelope> drain_events();
  // Called whenever drain_events or the shells' drain_transport_events has something new, from
  // the thread that queued it (a request's, a shell reader's); see EventNotifier.
  void set_event_notifier(const std::function<void()>& notify);

  // The session's end for git: every git child still running, with the hooks it started, gets
  // SIGTERM on its process group, SIGKILL after 1 s, and is reaped; the commit message files
  // are removed. Git operations still running then fail, and none starts a git child later.
  // Blocks for up to about 2 s.
  void end_git_children();

  // The live shell's snapshot (no bytes, its sequence numbers equal) or a new shell.
  WsResult<protocol::ShellSnapshot> ensure_shell(std::uint16_t cols, std::uint16_t rows);
  WsResult<protocol::ShellDescriptor> ensure_workspace_shell(std::uint16_t cols,
                                                             std::uint16_t rows);
  // Resizes the live shell; none: "shell was not found".
  WsStatus resize_workspace_shell(std::uint16_t cols, std::uint16_t rows);
  // Closes the live shell; none is success.
  WsStatus close_workspace_shell();

  [[nodiscard]] const ProjectRoot& root() const { return root_; }
  [[nodiscard]] const FileService& files() const { return files_; }
  [[nodiscard]] git::GitService& git() { return git_; }
  [[nodiscard]] ShellManager& shells() { return shells_; }
  [[nodiscard]] static protocol::WorkspaceCapabilities capabilities();

 protected:
  // Runs one operation. Virtual so a test can put a failing or counting handler in front.
  virtual WsResult<protocol::WorkspaceResponse> dispatch(const protocol::WorkspaceRequest& op);

 private:
  ProjectRoot root_;
  const base::Clock* clock_;
  FileService files_;
  git::GitService git_;
  ShellManager shells_;
  IdempotencyCache idempotency_;
  std::mutex events_mutex_;
  std::deque<protocol::WorkspaceEventEnvelope> events_;
  EventNotifier events_notifier_;
  std::mutex event_seq_mutex_;
  std::uint64_t event_seq_ = 0;
};

}  // namespace velomink::workspace
