#pragma once
// The one error type of the workspace services: a fixed English message, a wire error code and
// whether the app may repeat the request unchanged.

#include <string>

#include "base/error.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::workspace {

struct WorkspaceServiceError {
  protocol::WorkspaceErrorCode code = protocol::WorkspaceErrorCode::Internal;
  std::string message;
  bool retryable = false;

  bool operator==(const WorkspaceServiceError&) const = default;

  static WorkspaceServiceError make(protocol::WorkspaceErrorCode code, std::string message,
                                    bool retryable) {
    return WorkspaceServiceError{code, std::move(message), retryable};
  }
  // An operating-system error (an errno value) by its kind; the system's own text is not kept.
  static WorkspaceServiceError io(int err);
  // The same mapping for an error of the PTY layer, by the errno it carries (its os_code());
  // an error without one is "workspace I/O failed".
  static WorkspaceServiceError io_from(const base::Error& e);
  static WorkspaceServiceError outside_project();

  // The display form is the message alone.
  [[nodiscard]] const std::string& display() const { return message; }
  [[nodiscard]] protocol::WorkspaceError to_wire() const { return {code, message, retryable}; }
};

template <class T>
using WsResult = std::expected<T, WorkspaceServiceError>;
using WsStatus = std::expected<void, WorkspaceServiceError>;

inline std::unexpected<WorkspaceServiceError> ws_fail(WorkspaceServiceError e) {
  return std::unexpected<WorkspaceServiceError>(std::move(e));
}
inline std::unexpected<WorkspaceServiceError> ws_fail(protocol::WorkspaceErrorCode code,
                                                      std::string message, bool retryable) {
  return ws_fail(WorkspaceServiceError{code, std::move(message), retryable});
}

}  // namespace velomink::workspace
