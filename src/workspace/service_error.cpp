#include "workspace/service_error.hpp"

#include <cerrno>

namespace velomink::workspace {

using protocol::WorkspaceErrorCode;

WorkspaceServiceError WorkspaceServiceError::io(int err) {
  switch (err) {
    case ENOENT:
      return {WorkspaceErrorCode::NotFound, "path was not found", false};
    case EACCES:
    case EPERM:
      return {WorkspaceErrorCode::PermissionDenied, "permission denied", false};
    default:
      return {WorkspaceErrorCode::Internal, "workspace I/O failed", true};
  }
}

WorkspaceServiceError WorkspaceServiceError::outside_project() {
  return {WorkspaceErrorCode::PathOutsideProject, "path is outside the current project", false};
}

}  // namespace velomink::workspace
