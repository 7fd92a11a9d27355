#pragma once
// The launcher's update notice: one quiet background check of the manifest with short time
// limits. It never prints; any failure means no notice.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "update/manifest.hpp"

namespace velomink::update {

inline constexpr unsigned kNoticeTimeoutSeconds = 2;

struct UpdateNotice {
  std::string latest_version;
  bool operator==(const UpdateNotice&) const = default;
};

// Where the check looks. The shipped program uses the defaults.
struct NoticeSources {
  std::string primary_manifest_url = std::string(PRIMARY_MANIFEST_URL);
  std::string fallback_manifest_url = std::string(FALLBACK_MANIFEST_URL);
  std::string target = std::string(UPDATE_TARGET);
  std::string running_version = std::string(RUNNING_VERSION);
  unsigned timeout_seconds = kNoticeTimeoutSeconds;
};

// A notice when the manifest offers a version above `running_version` with a download for
// `target`; none when it does not; an error when it is unreadable or fails its checks.
base::Result<std::optional<UpdateNotice>> notice_from_manifest_text(
    std::string_view text, std::string_view running_version, std::string_view target);

// The primary manifest decides when it offers a notice; otherwise the fallback does, unless it
// cannot be fetched or read, in which case the primary's outcome stands. With `stop`, a fetch
// under way ends (its curl killed) once it fires, and nothing more is fetched.
base::Result<std::optional<UpdateNotice>> update_check_blocking_task(
    const NoticeSources& sources, const base::StopPipe* stop = nullptr);

// The whole check as the launcher uses it (blocking; run it off the screen's thread): the
// newer version to show, or nothing (also when `stop` fired first).
std::optional<std::string> check_update_notice(const NoticeSources& sources = {},
                                               const base::StopPipe* stop = nullptr);

}  // namespace velomink::update
