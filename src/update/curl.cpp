/*
 * Builds curl command lines, runs them as child processes and turns the outcome into text or an
 * error. Both runners pass their command to the same helper and translate the raw wait status
 * before returning; they differ in where standard error goes and in whether a stop pipe can end
 * them. A curl that ran but failed is an ordinary result to them, so callers must inspect the
 * exit; the manifest fetch does so on top of the capturing runner.
 */
#include "update/curl.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "pty/process.hpp"
#include "update/manifest.hpp"

namespace velomink::update {

namespace {

// The program and its arguments; environment and working directory stay this process's.
pty::CommandBuilder builder_for(const ProcessCommand& command) {
  pty::CommandBuilder builder(command.program);
  builder.args(command.args);
  return builder;
}

base::Result<pty::ProcessRun> run(const ProcessCommand& command,
                                  const pty::ProcessOptions& options) {
  auto ran = pty::run_process(builder_for(command), options);
  if (!ran) return std::unexpected(ran.error().error());
  return std::move(*ran);
}

ProcessExit exit_of(int wait_status) {
  // A status that is neither an exit nor a signal keeps the defaults, code -1 and signal 0, which
  // success() counts as failure.
  ProcessExit exit;
  if (WIFEXITED(wait_status)) {
    exit.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    exit.signal = WTERMSIG(wait_status);
  }
  return exit;
}

}  // namespace

ProcessCommand curl_command(std::string_view url, unsigned seconds) {
  ProcessCommand c{
      "curl",
      {"--fail", "--location", "--silent", "--show-error", "--max-time", std::to_string(seconds)}};
  if (url.starts_with('-')) c.arg("--url");
  c.arg(std::string(url));
  return c;
}

base::Result<CapturedOutput> run_captured(const ProcessCommand& command, std::size_t max_out,
                                          const base::StopPipe* stop) {
  pty::ProcessOptions options;  // standard input /dev/null, both outputs captured
  // The largest size_t means that no cap was asked for and leaves the option at its own default.
  if (max_out != std::numeric_limits<std::size_t>::max()) options.max_out = max_out;
  options.stop = stop;
  auto ran = VM_TRY(run(command, options));
  if (ran.stopped) return base::fail("stopped");
  CapturedOutput result{exit_of(ran.wait_status), std::move(ran.out), std::move(ran.err)};
  result.out_cut = ran.out_cut;
  return result;
}

base::Result<CapturedOutput> run_download(const ProcessCommand& command,
                                          std::optional<std::uint64_t> max_out) {
  pty::ProcessOptions options;
  options.err = pty::Stream::Inherit;
  // With an announced size of 1000, byte 1001 triggers the cut. The clamp only matters where
  // size_t is narrower than 64 bits.
  if (max_out)
    options.max_out = static_cast<std::size_t>(std::min<std::uint64_t>(*max_out, SIZE_MAX));
  auto ran = VM_TRY(run(command, options));
  CapturedOutput result{exit_of(ran.wait_status), std::move(ran.out), {}};
  result.out_cut = ran.out_cut;
  return result;
}

base::Result<std::string> fetch_url_to_string_with_timeout(std::string_view url, unsigned seconds,
                                                           const base::StopPipe* stop) {
  ProcessCommand command = curl_command(url, seconds);
  // The manifest names the downloads and their digests: it must not be redirected to a
  // transport anyone on the path can rewrite.
  command.arg("--proto-redir").arg("=https").arg("--output").arg("-");
  auto run = run_captured(command, kMostManifestBytes, stop);
  if (!run)
    return std::unexpected(
        std::move(run).error().context(fmt::format("failed to run curl for {}", url)));
  // Tested before the exit status: passing the cap gets curl killed, so the success test would
  // otherwise report an oversized manifest as a curl failure.
  if (run->out_cut) return base::fail("update manifest is too large");
  if (!run->exit.success()) {
    const std::string message = base::utf8_lossy(run->err);
    return base::fail(
        fmt::format("curl failed for {}: {}", url, base::trim_unicode_whitespace(message)));
  }
  if (!base::is_valid_utf8(run->out))
    return std::unexpected(
        base::Error("stream did not contain valid UTF-8").context("manifest is not valid UTF-8"));
  return std::move(run->out);
}

}  // namespace velomink::update
