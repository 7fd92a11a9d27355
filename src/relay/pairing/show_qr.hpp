#pragma once
// The `qr` subcommand's work on a project's stored pairing session: the link and terminal QR
// code again (and, for a fresh session, the PNG files), never contacting a relay and never
// changing the session file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/i18n.hpp"

namespace velomink::relay::pairing {

// What `qr` prints: `out` to standard output, `err` to standard error (printed first).
struct StoredPairingShow {
  std::string out;
  std::string err;
};

// Where `qr` prints, one step's text at a time; a failed print ends the command.
struct PairingShowSink {
  std::function<base::Status(std::string_view)> out;
  std::function<base::Status(std::string_view)> err;
};

// Prints each step's text as soon as the step is done, so that a later failure (the PNG files
// cannot be written) leaves the link and the QR code on the screen before the error. False
// when the project has no stored session of `kind` (nothing printed). `now_unix` is seconds
// since 1970 or nothing when the clock reads a time before 1970 (the session then counts as
// fresh).
base::Result<bool> show_stored_pairing(const std::filesystem::path& project, std::string_view kind,
                                       bool png, cli::i18n::CliLanguage lang,
                                       std::optional<std::uint64_t> now_unix,
                                       const PairingShowSink& sink);
// The same, collected: nothing when the project has no stored session of `kind`.
base::Result<std::optional<StoredPairingShow>> show_stored_pairing(
    const std::filesystem::path& project, std::string_view kind, bool png,
    cli::i18n::CliLanguage lang, std::optional<std::uint64_t> now_unix);

// Seconds since 1970 from the system clock; nothing before 1970.
std::optional<std::uint64_t> system_unix_seconds();

}  // namespace velomink::relay::pairing
