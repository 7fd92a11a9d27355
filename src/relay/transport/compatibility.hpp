#pragma once
// Whether this CLI and a relay can work together: the relay's health document, where it lives,
// and the verdict on it. The fetch itself is in health_check.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/version.hpp"
#include "cli/i18n.hpp"

namespace velomink::relay::compatibility {

inline constexpr std::string_view kCliVersion = base::kVersion;
inline constexpr std::uint16_t kRelayProtocolVersion = 1;
// The longest health body read; a longer one is an error like any malformed body.
inline constexpr std::size_t kMaxHealthBodyBytes = 1024 * 1024;

struct RelayHealthResponse {
  std::string status;
  std::string version;
  std::optional<std::uint16_t> protocol_version;  // absent or null: 1
  std::optional<std::string> min_cli_version;
  bool operator==(const RelayHealthResponse&) const = default;
};

// Reads the document: a JSON object (unknown members skipped, a member given twice refused) or
// an array of the four fields in order, the first two required.
base::Result<RelayHealthResponse> parse_relay_health(std::string_view body);

enum class RelayCompatibilityOutcome : std::uint8_t { Compatible, Incompatible, Unknown };

struct RelayCompatibility {
  RelayCompatibilityOutcome outcome = RelayCompatibilityOutcome::Unknown;
  std::string message;
  std::optional<std::string> upgrade_action;  // "upgrade_server" | "upgrade_cli"
  std::optional<std::string> server_version;
  std::optional<std::string> min_cli_version;
  bool operator==(const RelayCompatibility&) const = default;

  static RelayCompatibility unknown(std::string message) {
    return {RelayCompatibilityOutcome::Unknown, std::move(message), {}, {}, {}};
  }
};

// The health document's address: ws/wss become http/https, one trailing "/ws" is removed, the
// path ends in "/", the fragment goes. The error is a plain text.
std::expected<std::string, std::string> relay_health_url(std::string_view relay_url);

RelayCompatibility evaluate_relay_health(const RelayHealthResponse& health,
                                         std::string_view cli_version);

// What the user is told when the verdict is Incompatible.
std::string upgrade_message(const RelayCompatibility& verdict, cli::i18n::CliLanguage lang);

}  // namespace velomink::relay::compatibility
