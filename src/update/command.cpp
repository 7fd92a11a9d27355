#include "update/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/config.hpp"
#include "cli/stdio.hpp"
#include "cli/store_file.hpp"
#include "update/curl.hpp"
#include "update/install.hpp"
#include "update/version.hpp"

namespace velomink::update {

namespace fs = std::filesystem;
using cli::i18n::CliLanguage;
using cli::i18n::pick;

// The command line's default is the same text as this library's.
static_assert(cli::args::kDefaultUpdateManifestUrl == PRIMARY_MANIFEST_URL);

namespace {

base::Result<fs::path> update_directory(const UpdateSettings& settings) {
  if (settings.update_dir) return *settings.update_dir;
  return VM_TRY(cli::config::config_dir()) / "update";
}

}  // namespace

base::Status run_update_command(const UpdateSettings& settings, std::string_view manifest_url,
                                bool download_only, CliLanguage lang) {
  auto print = [&](std::string text) -> base::Status {
    if (settings.print) return settings.print(text);
    return cli::stdio::print_out(text);
  };
  const unsigned manifest_seconds = settings.manifest_timeout_seconds;

  // The manifest names the code to run and its digest, so every URL is checked before it is
  // fetched.
  const auto fetch_manifest = [&](std::string_view url) -> base::Result<std::string> {
    VM_TRY_VOID(check_update_url(url));
    return fetch_url_to_string_with_timeout(url, manifest_seconds);
  };

  VM_TRY_VOID(print(fmt::format(
      "{} {}\n", pick(lang, "Checking update manifest:", "正在检查升级清单："), manifest_url)));
  // Where the manifest came from decides what its downloads may be read over.
  std::string manifest_source(manifest_url);
  auto text = fetch_manifest(manifest_url);
  if (!text) {
    if (manifest_url != settings.primary_manifest_url)
      return std::unexpected(std::move(text).error());
    VM_TRY_VOID(print(fmt::format(
        "{} {}\n", pick(lang, "Primary manifest unreachable, trying:", "主升级清单不可达，改用："),
        settings.fallback_manifest_url)));
    auto fallback = fetch_manifest(settings.fallback_manifest_url);
    if (!fallback) return std::unexpected(std::move(text).error());
    text = std::move(fallback);
    manifest_source = settings.fallback_manifest_url;
  }

  const CliUpdateManifest manifest = VM_TRY(read_manifest(*text));
  if (compare_versions(manifest.latest_version, settings.running_version) !=
      std::strong_ordering::greater) {
    return print(fmt::format(
        "{} {}\n", pick(lang, "Velomink is already up to date:", "Velomink 已是最新版本："),
        settings.running_version));
  }
  const CliUpdateDownload* download = manifest.download_for(settings.target);
  if (!download) return base::fail(fmt::format("no download for target {}", settings.target));
  VM_TRY_VOID(check_download_url(download->url, manifest_source));

  const fs::path dir = VM_TRY(update_directory(settings));
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          base::Error(ec.message())
              .context(fmt::format("failed to create {}", cli::store_file::display(dir))));
  }
  const fs::path path = dir / download_file_name(download->url, settings.target);
  const std::string path_text = cli::store_file::display(path);

  VM_TRY_VOID(print(fmt::format("{} {} -> {}\n", pick(lang, "Downloading", "正在下载"),
                                manifest.latest_version, path_text)));
  ProcessCommand fetch = curl_command(download->url, settings.download_timeout_seconds);
  // Only https may be followed: the digest alone would not catch a file swapped on a plain hop
  // of a manifest that was itself swapped. The body comes through a pipe, so that the transfer
  // ends as soon as it passes the announced size, and nothing reaches the disk before then.
  fetch.arg("--proto-redir").arg("=https").arg("--output").arg("-");
  auto ran = run_download(fetch, download->size_bytes);
  if (!ran)
    return std::unexpected(
        std::move(ran).error().context(fmt::format("failed to run curl for {}", download->url)));
  if (ran->out_cut)
    return base::fail(fmt::format("download size mismatch: expected {}, got {}",
                                  *download->size_bytes, ran->out.size()));
  if (!ran->exit.success()) return base::fail(fmt::format("failed to download {}", download->url));
  // Private until it is verified; whatever fails the checks is not left behind.
  if (auto written = cli::store_file::write_file_atomically(path, ran->out, 0600,
                                                            cli::store_file::ModeRule::Exact);
      !written)
    return std::unexpected(std::move(written).error().context("failed to write " + path_text));
  ran->out = {};
  auto checked = verify_sha256(path, download->sha256);
  if (checked) checked = check_download_size(path, download->size_bytes);
  if (!checked) {
    ::unlink(path.c_str());
    return checked;
  }
  VM_TRY_VOID(print(fmt::format("{}\n", pick(lang, "Checksum verified.", "校验通过。"))));

  const DownloadInstallPlan plan = install_plan_for_target(download->target, download->kind);
  if (!download_only && plan == DownloadInstallPlan::ReplaceCurrentExecutable) {
    if (settings.executable) {
      VM_TRY_VOID(replace_executable(*settings.executable, path));
    } else {
      VM_TRY_VOID(replace_current_executable(path));
    }
    return print(fmt::format("{} {}\n", pick(lang, "Velomink updated to", "Velomink 已升级到"),
                             manifest.latest_version));
  }
  return print(fmt::format(
      "{} {}\n{}\n", pick(lang, "Downloaded update:", "升级文件已下载："), path_text,
      pick(
          lang,
          "Install it manually, or publish a direct non-Windows binary to enable self-replacement.",
          "请手动安装；非 Windows 直连二进制可启用自动替换。")));
}

base::Status run_update_command_blocking(std::string_view manifest_url, bool download_only,
                                         CliLanguage lang) {
  return run_update_command(UpdateSettings{}, manifest_url, download_only, lang);
}

}  // namespace velomink::update
