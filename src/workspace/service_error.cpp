#include "workspace/service_error.hpp"

#include <cerrno>
#include <cstdlib>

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

WorkspaceServiceError WorkspaceServiceError::io_from(const base::Error& e) {
  for (const std::string& m : e.chain()) {
    auto at = m.rfind("(os error ");
    if (at == std::string::npos) continue;
    return io(std::atoi(m.c_str() + at + 10));
  }
  return io(EIO);
}

WorkspaceServiceError WorkspaceServiceError::outside_project() {
  return {WorkspaceErrorCode::PathOutsideProject, "path is outside the current project", false};
}

}  // namespace velomink::workspace
