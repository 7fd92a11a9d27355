/*
 * Decides whether this CLI can work with a relay, from the relay's health reply. relay_health_url
 * turns the configured relay URL into the HTTP address to query, parse_relay_health turns the
 * reply's JSON into a RelayHealthResponse, evaluate_relay_health judges that against this CLI's
 * protocol and version, and upgrade_message words a refusal for the user. The functions share no
 * mutable state, and bad input comes back as an error value, with JSON and URL exceptions caught
 * where they arise.
 */
#include "relay/transport/compatibility.hpp"

#include <set>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "relay/transport/semver.hpp"

namespace velomink::relay::compatibility {

namespace {

using nlohmann::json;

std::string type_error(std::string_view field, std::string_view expected) {
  return fmt::format("invalid type for field `{}`: expected {}", field, expected);
}

base::Result<std::optional<std::uint16_t>> read_protocol_version(const json& v) {
  if (v.is_null()) return std::optional<std::uint16_t>{};
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return base::fail(type_error("protocol_version", "u16"));
  const auto n = v.get<std::uint64_t>();
  // Checked before the cast, which would wrap: 65536 would become 0 and be judged as a relay that
  // needs upgrading.
  if (n > 0xFFFF) return base::fail(fmt::format("invalid value: integer `{}`, expected u16", n));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
}

base::Result<std::optional<std::string>> read_optional_text(const json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return base::fail(type_error(field, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Unlike read_optional_text, null is an error here.
base::Result<std::string> read_text(const json& v, std::string_view field) {
  if (!v.is_string()) return base::fail(type_error(field, "a string"));
  return v.get<std::string>();
}

}  // namespace

base::Result<RelayHealthResponse> parse_relay_health(std::string_view body) {
  // Member names seen at the top level; a second one is refused as the reader's mapping does.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // The JSON library keeps one value for a repeated name without complaint, so repeats have to be
  // caught during parsing. Depth 1 is a key of the outermost object; repeats in nested objects
  // pass. Returning true keeps every value in the document.
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && !duplicate)
        duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), track);
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
  // Checked after the parse, so a syntax error is reported first. Unknown names count too:
  // {"a":1,"a":2} is refused here.
  if (duplicate) return base::fail(fmt::format("duplicate field `{}`", *duplicate));

  RelayHealthResponse out;
  if (doc.is_object()) {
    // Presence comes before types: {"status":5} reports the missing version, not the wrong type.
    // It also keeps doc[...] below from inserting a null member for an absent name.
    for (auto field : {"status", "version"})
      if (!doc.contains(field)) return base::fail(fmt::format("missing field `{}`", field));
    out.status = VM_TRY(read_text(doc["status"], "status"));
    out.version = VM_TRY(read_text(doc["version"], "version"));
    if (doc.contains("protocol_version"))
      out.protocol_version = VM_TRY(read_protocol_version(doc["protocol_version"]));
    if (doc.contains("min_cli_version"))
      out.min_cli_version = VM_TRY(read_optional_text(doc["min_cli_version"], "min_cli_version"));
    return out;
  }
  // The same fields by position: status, version, then optionally protocol_version and
  // min_cli_version. The size checks keep every index below in range.
  if (doc.is_array()) {
    if (doc.size() < 2)
      return base::fail(fmt::format("invalid length {}, expected at least 2 elements", doc.size()));
    if (doc.size() > 4)
      return base::fail(fmt::format("invalid length {}, expected at most 4 elements", doc.size()));
    out.status = VM_TRY(read_text(doc[0], "status"));
    out.version = VM_TRY(read_text(doc[1], "version"));
    if (doc.size() > 2) out.protocol_version = VM_TRY(read_protocol_version(doc[2]));
    if (doc.size() > 3) out.min_cli_version = VM_TRY(read_optional_text(doc[3], "min_cli_version"));
    return out;
  }
  return base::fail("invalid type: expected struct RelayHealthResponse");
}

std::expected<std::string, std::string> relay_health_url(std::string_view relay_url) {
  auto parsed = boost::urls::parse_uri_reference(relay_url);
  if (!parsed || !parsed->has_scheme()) {
    // A relative reference has no scheme to map; the parser's own words for that.
    return std::unexpected(parsed ? std::string("relative URL without a base")
                                  : parsed.error().message());
  }
  boost::urls::url url = *parsed;
  const std::string scheme(url.scheme());
  std::string mapped;
  if (scheme == "ws" || scheme == "http")
    mapped = "http";
  else if (scheme == "wss" || scheme == "https")
    mapped = "https";
  else
    return std::unexpected("unsupported relay URL scheme " + scheme);
  try {
    url.set_scheme(mapped);
  } catch (...) {
    return std::unexpected(std::string("failed to map relay URL scheme"));
  }
  // Trailing slashes go first so that "/ws/" also matches the suffix below. Only a whole last
  // segment is cut: "/news" stays and ends as "/news/".
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/ws")) path.resize(path.size() - 3);
  // Assembled by hand: the URL type would write "/." for a root path.
  std::string out = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  out += path.empty() ? "/" : path + "/";
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  return out;
}

RelayCompatibility evaluate_relay_health(const RelayHealthResponse& health,
                                         std::string_view cli_version) {
  RelayCompatibility out;
  out.server_version = health.version;
  out.min_cli_version = health.min_cli_version;
  // A reply without a protocol version counts as protocol 1. On a mismatch, 0 blames the server
  // and any other number the CLI.
  const std::uint16_t protocol = health.protocol_version.value_or(1);
  if (protocol != kRelayProtocolVersion) {
    out.outcome = RelayCompatibilityOutcome::Incompatible;
    out.message = fmt::format("unsupported relay protocol {}", protocol);
    out.upgrade_action = protocol == 0 ? "upgrade_server" : "upgrade_cli";
    return out;
  }
  if (health.min_cli_version) {
    auto minimum = transport::SemVer::parse(*health.min_cli_version);
    auto ours = transport::SemVer::parse(cli_version);
    // The minimum refuses only when both versions parse; an equal version is compatible.
    if (minimum && ours && transport::compare_precedence(*ours, *minimum) < 0) {
      out.outcome = RelayCompatibilityOutcome::Incompatible;
      out.message =
          fmt::format("CLI {} is below required {}", cli_version, *health.min_cli_version);
      out.upgrade_action = "upgrade_cli";
      return out;
    }
  }
  out.outcome = RelayCompatibilityOutcome::Compatible;
  out.message = "compatible";
  return out;
}

// Meant for an incompatible verdict: any action other than "upgrade_server", even an empty one,
// gets the CLI wording. After a protocol mismatch the relay may have named no minimum, which then
// prints as "unknown".
std::string upgrade_message(const RelayCompatibility& verdict, cli::i18n::CliLanguage lang) {
  using cli::i18n::pick;
  const std::string server = verdict.server_version.value_or("unknown");
  if (verdict.upgrade_action == "upgrade_server") {
    return fmt::format("{}: {} ({})", pick(lang, "Upgrade the relay server", "请升级 relay server"),
                       server, verdict.message);
  }
  return fmt::format("{}: velomink CLI {} requires at least {} (server {})",
                     pick(lang, "Upgrade velomink CLI", "请升级 velomink CLI"), kCliVersion,
                     verdict.min_cli_version.value_or("unknown"), server);
}

}  // namespace velomink::relay::compatibility
