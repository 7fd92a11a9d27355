// The update manifest as a host serves it: read and validated, or refused with a message; for
// a manifest that passes, this build's download and its install plan are looked up and the
// versions compared, as the update command does.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vu = velomink::update;
  using velomink::fuzz::check;
  const std::string_view text = velomink::fuzz::as_text(data, size);
  const auto raw = vu::CliUpdateManifest::from_json(text);
  const auto m = vu::read_manifest(text);
  check(!m || raw, "a manifest that validates but does not read");
  if (!m) {
    check(!m.error().message().empty(), "an error without a message");
    return 0;
  }
  check(*m == *raw, "validation changed the manifest");
  (void)vu::compare_versions(m->latest_version, vu::RUNNING_VERSION);
  if (m->min_supported_version)
    (void)vu::compare_versions(*m->min_supported_version, m->latest_version);
  if (const auto* d = m->download_for(vu::UPDATE_TARGET)) {
    check(d->target == vu::UPDATE_TARGET, "the download of another target");
    (void)vu::install_plan_for_target(d->target, d->kind);
  }
  return 0;
}
