/*
 * Decides whether a newer version is to be announced, by fetching the update manifest and
 * comparing its version with the running one. Text from the primary or the fallback URL goes
 * through the same reading and comparison. Errors stay apart from an empty result until the last
 * step folds both into nothing to show.
 */
#include "update/notice.hpp"

#include "update/curl.hpp"
#include "update/version.hpp"

namespace velomink::update {

base::Result<std::optional<UpdateNotice>> notice_from_manifest_text(
    std::string_view text, std::string_view running_version, std::string_view target) {
  const CliUpdateManifest manifest = VM_TRY(read_manifest(text));
  if (compare_versions(manifest.latest_version, running_version) != std::strong_ordering::greater)
    return std::optional<UpdateNotice>{};
  if (!manifest.download_for(target)) return std::optional<UpdateNotice>{};
  return std::optional<UpdateNotice>(UpdateNotice{manifest.latest_version});
}

base::Result<std::optional<UpdateNotice>> update_check_blocking_task(const NoticeSources& sources,
                                                                     const base::StopPipe* stop) {
  auto from = [&](const std::string& url) -> base::Result<std::optional<UpdateNotice>> {
    // A failure here or in the fetch leaves only the lambda, so a failing primary still lets the
    // fallback be tried.
    VM_TRY_VOID(check_update_url(url));
    const std::string text =
        VM_TRY(fetch_url_to_string_with_timeout(url, sources.timeout_seconds, stop));
    return notice_from_manifest_text(text, sources.running_version, sources.target);
  };
  auto first = from(sources.primary_manifest_url);
  if (first && *first) return first;
  // Without this test, a primary fetch ended by the stop would be followed by a fallback fetch.
  if (stop && stop->stopped()) return first;
  auto second = from(sources.fallback_manifest_url);
  if (!second) return first;
  return second;
}

std::optional<std::string> check_update_notice(const NoticeSources& sources,
                                               const base::StopPipe* stop) {
  auto r = update_check_blocking_task(sources, stop);
  if (!r || !*r) return std::nullopt;
  return (*r)->latest_version;
}

}  // namespace velomink::update
