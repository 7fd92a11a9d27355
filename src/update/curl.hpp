#pragma once
// Every transfer of the self-update goes through the `curl` program, found on the search path.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::update {

// A prepared child process: the program (looked up on PATH) and its arguments. Environment
// and working directory are inherited.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;

  ProcessCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  bool operator==(const ProcessCommand&) const = default;
};

// How a child process ended.
struct ProcessExit {
  int code = -1;   // the exit code, or -1 after a signal
  int signal = 0;  // the signal that ended it, or 0
  [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
};

struct CapturedOutput {
  ProcessExit exit;
  std::string out;
  std::string err;
  bool out_cut = false;  // standard output went past the cap: reading stopped, the child was killed
};

// "curl --fail --location --silent --show-error --max-time <seconds> <url>". A URL that
// starts with "-" is given after "--url", so that no manifest can slip curl an option.
ProcessCommand curl_command(std::string_view url, unsigned seconds);

// Runs the command with standard input from /dev/null and both output streams captured
// (read together, so neither pipe can fill up and stall the child). Standard output is read
// up to a little past `max_out` bytes at most. Fails only when the process cannot be started or
// waited for, or with "stopped" once `stop` fired (the child is then killed and reaped).
base::Result<CapturedOutput> run_captured(
    const ProcessCommand& command, std::size_t max_out = std::numeric_limits<std::size_t>::max(),
    const base::StopPipe* stop = nullptr);
// Runs the command with standard output captured and standard error inherited (so curl's own
// message reaches the user). With `max_out`, reading stops and the child is killed as soon as
// more than that has arrived (out_cut).
base::Result<CapturedOutput> run_download(const ProcessCommand& command,
                                          std::optional<std::uint64_t> max_out);

// The body at `url` as text, with `seconds` as curl's limit for the whole transfer; a
// redirect may only lead to https. A body over 1 MiB fails with "update manifest is too large".
// With `stop`, curl is killed once it fires and the fetch fails.
base::Result<std::string> fetch_url_to_string_with_timeout(std::string_view url, unsigned seconds,
                                                           const base::StopPipe* stop = nullptr);

}  // namespace velomink::update
