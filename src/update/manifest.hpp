#pragma once
// The update manifest ("/update/cli.json" on an update host): its records, reading and checks,
// the pick of this build's download and how that download is installed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/version.hpp"

namespace velomink::update {

// The build this program is: architecture, "-", then vendor, system and environment.
#if defined(__x86_64__)
#define VELOMINK_UPDATE_ARCH "x86_64"
#elif defined(__aarch64__)
#define VELOMINK_UPDATE_ARCH "aarch64"
#else
#error "no update target for this architecture"
#endif
#if defined(__APPLE__)
#define VELOMINK_UPDATE_OS "apple-darwin"
#elif defined(__linux__) && defined(__GLIBC__)
#define VELOMINK_UPDATE_OS "unknown-linux-gnu"
#elif defined(__linux__)
#define VELOMINK_UPDATE_OS "unknown-linux-musl"
#else
#error "no update target for this system"
#endif
inline constexpr std::string_view UPDATE_TARGET = VELOMINK_UPDATE_ARCH "-" VELOMINK_UPDATE_OS;
#undef VELOMINK_UPDATE_ARCH
#undef VELOMINK_UPDATE_OS

inline constexpr std::string_view PRIMARY_MANIFEST_URL =
    "https://updates.velomink.dev/update/cli.json";
inline constexpr std::string_view FALLBACK_MANIFEST_URL =
    "https://updates-fallback.velomink.dev/update/cli.json";

// The most of a manifest body that is read; a longer one is refused.
inline constexpr std::size_t kMostManifestBytes = 1'048'576;

// Code is fetched only over https, from a file:// path, or over http from this machine
// (127.0.0.1, ::1, localhost); any other URL fails with "update URL must use https: " and the URL.
base::Status check_update_url(std::string_view url);
// A download named by the manifest fetched from `manifest_url` passes check_update_url and
// keeps to the manifest's kind of transport: a file:// download only from a file:// manifest,
// so a manifest that came over the network cannot make the update read a local file.
base::Status check_download_url(std::string_view url, std::string_view manifest_url);
// Whether `url` names a local file (scheme "file", letter case ignored).
bool is_file_url(std::string_view url);

// The running version, the one the command line reports.
inline constexpr std::string_view RUNNING_VERSION = base::kVersion;

struct CliUpdateDownload {
  std::string target;
  std::string url;
  std::string sha256;  // hexadecimal, either case
  std::string kind = "binary";
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const CliUpdateDownload&) const = default;
};

struct CliUpdateManifest {
  std::uint32_t schema = 0;
  std::string app;
  std::string platform;
  std::optional<std::string> channel;
  std::string latest_version;
  std::optional<std::string> min_supported_version;
  bool mandatory = false;
  std::optional<std::string> released_at;
  std::map<std::string, std::vector<std::string>> notes;
  std::vector<CliUpdateDownload> downloads;
  std::optional<std::string> homepage_url;
  bool operator==(const CliUpdateManifest&) const = default;

  // One JSON value, as an object (unknown keys skipped, no key twice) or as an array of the
  // values in field order (trailing defaulted fields may be left off). The error is the
  // reader's message, naming the field and, for syntax errors, the line and column.
  static base::Result<CliUpdateManifest> from_json(std::string_view text);

  // The first download whose target equals `target` byte for byte.
  [[nodiscard]] const CliUpdateDownload* download_for(std::string_view target) const;
};

// The checks every manifest must pass, in order; the first failure is returned.
base::Status validate_manifest(const CliUpdateManifest& manifest);

// Reads and validates: "invalid update manifest" caused by the reader's message, or the
// failed check's own error.
base::Result<CliUpdateManifest> read_manifest(std::string_view text);

enum class DownloadInstallPlan { ReplaceCurrentExecutable, ManualInstall };

// "binary" for a target that is not a Windows one replaces the executable; anything else is
// left for the user to install.
DownloadInstallPlan install_plan_for_target(std::string_view target, std::string_view kind);

}  // namespace velomink::update
