#pragma once
// The preview of one project file for the app's `read_file` request: text with a language
// name, an image (or its JPEG thumbnail), an archive's entry list, a database's schema, binary,
// or too large. Every file read here may be hostile; each reader is bounded in bytes and time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service_error.hpp"
#include "workspace/text.hpp"

namespace velomink::workspace::files {

// The three byte limits of a preview; the workspace service always passes these values.
struct PreviewLimits {
  std::uint64_t text_bytes = 524'288;
  std::uint64_t image_bytes = 1'048'576;
  std::uint64_t database_bytes = 67'108'864;
  bool operator==(const PreviewLimits&) const = default;
};

// The whole `read_file` operation: resolves the path inside `root`, opens it without following
// a final symlink and without blocking, checks that the opened file is a regular file under the
// root, and builds the preview from that one descriptor. The result is the payload of the
// `file` kind of `protocol::WorkspaceResponse` (a `protocol::FilePreview`).
[[nodiscard]] WsResult<protocol::FilePreview> read_file_preview(
    const ProjectRoot& root, const protocol::WorkspaceRequest::ReadFile& args,
    const PreviewLimits& limits = {});

// The same with the request's fields spelled out.
[[nodiscard]] WsResult<protocol::FilePreview> read_with_limits(const ProjectRoot& root,
                                                               std::string_view path,
                                                               std::uint32_t max_bytes,
                                                               protocol::ImageVariant variant,
                                                               const PreviewLimits& limits);

// "image/png", "image/gif", "image/webp" or "image/jpeg" by the extension of `name` (a final
// path component), or none.
[[nodiscard]] std::optional<std::string_view> mime_for(std::string_view name);
// The language shown beside a text preview, by file name then extension; "plain_text" else.
[[nodiscard]] std::string_view language_for(std::string_view name);
// Whether the name carries one of the extensions judged binary without reading the content.
[[nodiscard]] bool has_binary_extension(std::string_view name);

}  // namespace velomink::workspace::files
