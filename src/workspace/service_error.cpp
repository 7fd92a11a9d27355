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
    // What a moment can change: a retry may succeed.
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EBUSY:
    case ETIMEDOUT:
    case ETXTBSY:
    case EIO:
    case ENOSPC:
    case EDQUOT:
      return {WorkspaceErrorCode::Internal, "workspace I/O failed", true};
    // A path too long, a loop of links, a directory where a file must be and the like: the
    // same request fails the same way again.
    default:
      return {WorkspaceErrorCode::Internal, "workspace I/O failed", false};
  }
}

WorkspaceServiceError WorkspaceServiceError::io_from(const base::Error& e) {
  return io(e.os_code() != 0 ? e.os_code() : EIO);
}

WorkspaceServiceError WorkspaceServiceError::outside_project() {
  return {WorkspaceErrorCode::PathOutsideProject, "path is outside the current project", false};
}

}  // namespace velomink::workspace
