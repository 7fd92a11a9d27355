#pragma once
// `velomink update`: check the manifest, download this build's file, verify it, and put it in
// place of the running executable (or leave it for the user).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/i18n.hpp"
#include "update/manifest.hpp"

namespace velomink::update {

// Time limits for curl's whole transfer.
inline constexpr unsigned kManifestTimeoutSeconds = 30;
inline constexpr unsigned kDownloadTimeoutSeconds = 300;

// What the command is built against. The shipped program uses the defaults; tests build it
// against local servers and a stand-in executable.
struct UpdateSettings {
  std::string primary_manifest_url = std::string(PRIMARY_MANIFEST_URL);
  std::string fallback_manifest_url = std::string(FALLBACK_MANIFEST_URL);
  std::string target = std::string(UPDATE_TARGET);
  std::string running_version = std::string(RUNNING_VERSION);
  unsigned manifest_timeout_seconds = kManifestTimeoutSeconds;
  unsigned download_timeout_seconds = kDownloadTimeoutSeconds;
  // The update directory; the configuration directory's "update" when absent.
  std::optional<std::filesystem::path> update_dir;
  // The file to replace; the running executable when absent.
  std::optional<std::filesystem::path> executable;
  // Where progress lines go; standard output when empty.
  std::function<base::Status(std::string_view)> print;
};

base::Status run_update_command(const UpdateSettings& settings, std::string_view manifest_url,
                                bool download_only, cli::i18n::CliLanguage lang);

// The command as the program runs it (blocking; prints as it goes).
base::Status run_update_command_blocking(std::string_view manifest_url, bool download_only,
                                         cli::i18n::CliLanguage lang);

}  // namespace velomink::update
