/*
 * Turns update manifest text into a checked structure, and decides which URLs may be fetched and
 * how a download gets installed. Text passes a size limit, then the JSON parser, then a
 * field-by-field reading that checks types and fills in defaults, and last a check that the
 * manifest is meant for this program. The first failure ends the reading. The URL rules stand
 * apart from the parsing: a manifest that reads without error may still hold a URL they refuse, so
 * callers must check it before fetching.
 */
#include "update/manifest.hpp"

#include <limits>
#include <span>

#include <fmt/format.h>

#include "cli/store_file.hpp"

namespace velomink::update {

namespace {

using Json = cli::store_file::Json;

// Words a value for the "invalid type" messages. Arrays and objects show only their kind, which
// keeps their contents out of the message; dump() quotes and escapes strings.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The members of one record, written as an object or as an array in field order. Every
// accessor names the field (with the record's place, "downloads[0].url") in its errors.
class Record {
 public:
  static base::Result<Record> of(const Json& value, std::span<const std::string_view> fields,
                                 std::string where) {
    // A short array is accepted, its missing tail counting as absent fields; a long one is refused
    // because the extra elements have no field. Unknown keys of an object pass unreported.
    if (value.is_array() && value.size() > fields.size())
      return base::fail(fmt::format("invalid length {}, expected at most {} elements{}",
                                    value.size(), fields.size(), at(where)));
    if (!value.is_object() && !value.is_array())
      return base::fail(
          fmt::format("invalid type: {}, expected a map{}", describe(value), at(where)));
    // The record keeps a pointer to the value and a view of the field list, so both must outlive
    // it.
    return Record(value, fields, std::move(where));
  }

  // The member, or nothing when it is absent.
  [[nodiscard]] const Json* find(std::string_view name) const {
    if (value_->is_object()) {
      auto it = value_->find(std::string(name));
      return it == value_->end() ? nullptr : &*it;
    }
    // In array form a field's index in the list is its position: a download of three elements has
    // target, url and sha256, while kind and size_bytes come back as null pointers.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == name) return i < value_->size() ? &(*value_)[i] : nullptr;
    return nullptr;
  }

  [[nodiscard]] std::string path(std::string_view name) const {
    return where_.empty() ? std::string(name) : where_ + "." + std::string(name);
  }

  // Gives the place of the enclosing record, not of the field: a missing url is reported at
  // downloads[0], whereas wrong() would say downloads[0].url.
  [[nodiscard]] base::Error missing(std::string_view name) const {
    return base::Error(fmt::format("missing field `{}`{}", name, at(where_)));
  }
  [[nodiscard]] base::Error wrong(std::string_view name, const Json& v,
                                  std::string_view expected) const {
    return base::Error(
        fmt::format("invalid type: {}, expected {} at `{}`", describe(v), expected, path(name)));
  }

  base::Result<std::string> string(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(missing(name));
    if (!v->is_string()) return std::unexpected(wrong(name, *v, "a string"));
    return v->get<std::string>();
  }
  // The default covers an absent field only; an explicit null is found and then fails as not being
  // a string. boolean_or treats null the same way.
  base::Result<std::string> string_or(std::string_view name, std::string_view absent) const {
    if (!find(name)) return std::string(absent);
    return string(name);
  }
  // Absent and null are both none.
  base::Result<std::optional<std::string>> optional_string(std::string_view name) const {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong(name, *v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  base::Result<bool> boolean_or(std::string_view name, bool absent) const {
    const Json* v = find(name);
    if (!v) return absent;
    if (!v->is_boolean()) return std::unexpected(wrong(name, *v, "a boolean"));
    return v->get<bool>();
  }
  base::Result<std::uint64_t> unsigned_value(std::string_view name, const Json& v,
                                             std::uint64_t max, std::string_view what) const {
    // Floats are refused even when whole, so 1.0 is a type error, as is -1. The second branch
    // takes non-negative numbers that are stored as signed. A number above the limit, such as
    // 4294967296 for a 32-bit field, gets an "invalid value" error instead.
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return std::unexpected(wrong(name, v, what));
    }
    if (n > max)
      return base::fail(
          fmt::format("invalid value: integer `{}`, expected {} at `{}`", n, what, path(name)));
    return n;
  }
  base::Result<std::uint32_t> u32(std::string_view name) const {
    const Json* v = find(name);
    if (!v) return std::unexpected(missing(name));
    return static_cast<std::uint32_t>(VM_TRY(unsigned_value(
        name, *v, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer")));
  }
  base::Result<std::optional<std::uint64_t>> optional_u64(std::string_view name) const {
    const Json* v = find(name);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(VM_TRY(unsigned_value(
        name, *v, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer")));
  }

 private:
  Record(const Json& value, std::span<const std::string_view> fields, std::string where)
      : value_(&value), fields_(fields), where_(std::move(where)) {}
  static std::string at(const std::string& where) {
    return where.empty() ? std::string() : " at `" + where + "`";
  }
  const Json* value_;
  std::span<const std::string_view> fields_;
  std::string where_;
};

// The order is the layout of the array form, not just a list of names: moving or inserting an
// entry changes what existing arrays mean.
constexpr std::string_view kDownloadFields[] = {"target", "url", "sha256", "kind", "size_bytes"};
constexpr std::string_view kManifestFields[] = {
    "schema",    "app",         "platform", "channel",   "latest_version", "min_supported_version",
    "mandatory", "released_at", "notes",    "downloads", "homepage_url"};

base::Result<CliUpdateDownload> read_download(const Json& value, std::string where) {
  auto r = VM_TRY(Record::of(value, kDownloadFields, std::move(where)));
  CliUpdateDownload d;
  d.target = VM_TRY(r.string("target"));
  d.url = VM_TRY(r.string("url"));
  d.sha256 = VM_TRY(r.string("sha256"));
  d.kind = VM_TRY(r.string_or("kind", "binary"));
  d.size_bytes = VM_TRY(r.optional_u64("size_bytes"));
  return d;
}

// Absent notes give an empty map, but null or one wrong element fails the whole manifest. Errors
// point to the element, such as notes.en[2].
base::Result<std::map<std::string, std::vector<std::string>>> read_notes(const Record& r) {
  std::map<std::string, std::vector<std::string>> notes;
  const Json* v = r.find("notes");
  if (!v) return notes;
  if (!v->is_object()) return std::unexpected(r.wrong("notes", *v, "a map"));
  for (const auto& [key, list] : v->items()) {
    const std::string name = fmt::format("notes.{}", key);
    if (!list.is_array()) return std::unexpected(r.wrong(name, list, "a sequence of strings"));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string())
        return std::unexpected(r.wrong(fmt::format("{}[{}]", name, i), list[i], "a string"));
      lines.push_back(list[i].get<std::string>());
    }
    notes.emplace(key, std::move(lines));
  }
  return notes;
}

// Fields are read in this order, so with several faults the first one met here is reported.
// Whether schema, app and platform hold acceptable values is left to validate_manifest.
base::Result<CliUpdateManifest> read_manifest_value(const Json& value) {
  auto r = VM_TRY(Record::of(value, kManifestFields, ""));
  CliUpdateManifest m;
  m.schema = VM_TRY(r.u32("schema"));
  m.app = VM_TRY(r.string("app"));
  m.platform = VM_TRY(r.string("platform"));
  m.channel = VM_TRY(r.optional_string("channel"));
  m.latest_version = VM_TRY(r.string("latest_version"));
  m.min_supported_version = VM_TRY(r.optional_string("min_supported_version"));
  m.mandatory = VM_TRY(r.boolean_or("mandatory", false));
  m.released_at = VM_TRY(r.optional_string("released_at"));
  m.notes = VM_TRY(read_notes(r));
  if (const Json* list = r.find("downloads")) {
    if (!list->is_array()) return std::unexpected(r.wrong("downloads", *list, "a sequence"));
    for (std::size_t i = 0; i < list->size(); ++i)
      m.downloads.push_back(VM_TRY(read_download((*list)[i], fmt::format("downloads[{}]", i))));
  }
  m.homepage_url = VM_TRY(r.optional_string("homepage_url"));
  return m;
}

}  // namespace

base::Result<CliUpdateManifest> CliUpdateManifest::from_json(std::string_view text) {
  auto value = VM_TRY(cli::store_file::parse_strict_json(text));
  return read_manifest_value(value);
}

// The match is exact and case-sensitive, and with duplicates the first entry wins. The pointer
// leads into downloads, so it is valid only while this manifest lives and that vector is
// unchanged.
const CliUpdateDownload* CliUpdateManifest::download_for(std::string_view target) const {
  for (const auto& d : downloads)
    if (d.target == target) return &d;
  return nullptr;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The host of an http URL's authority (after "http://"): up to the first '/', '?' or '#', past
// the user information (which ends at the first '@', as curl reads it), without a port; an IPv6
// literal without its brackets. Empty when the authority is malformed.
std::string_view http_host(std::string_view rest) {
  // For example, "localhost:8080/x" gives "localhost" and "[::1]:80/x" gives "::1". In
  // "localhost@other/x" the part before the @ is only user information, so the host is "other".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.find('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket. The empty host returned otherwise matches no loopback
    // name, so check_update_url refuses the URL.
    if (!after.empty() && after.front() != ':') return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

base::Status check_update_url(std::string_view url) {
  const auto refused = [&] {
    return base::fail(fmt::format("update URL must use https: {}", url));
  };
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return refused();
  const std::string_view scheme = url.substr(0, colon);
  if (ascii_iequals(scheme, "https") || ascii_iequals(scheme, "file")) return {};
  if (!ascii_iequals(scheme, "http")) return refused();
  const std::string_view host = http_host(url.substr(colon + 3));
  for (const std::string_view loopback : {"127.0.0.1", "::1", "localhost"})
    if (ascii_iequals(host, loopback)) return {};
  return refused();
}

bool is_file_url(std::string_view url) {
  const auto colon = url.find("://");
  return colon != std::string_view::npos && ascii_iequals(url.substr(0, colon), "file");
}

// The second argument must be the URL the manifest really came from, which after a fallback is the
// fallback's. A file URL is accepted only from a manifest that was itself read from a file, so a
// remote manifest cannot point curl at local paths.
base::Status check_download_url(std::string_view url, std::string_view manifest_url) {
  VM_TRY_VOID(check_update_url(url));
  if (is_file_url(url) && !is_file_url(manifest_url))
    return base::fail(fmt::format("update URL must use https: {}", url));
  return {};
}

base::Status validate_manifest(const CliUpdateManifest& manifest) {
  if (manifest.schema != 1)
    return base::fail(fmt::format("unsupported update manifest schema {}", manifest.schema));
  if (manifest.app != "velomink") return base::fail("manifest app must be velomink");
  if (manifest.platform != "cli") return base::fail("manifest platform must be cli");
  return {};
}

base::Result<CliUpdateManifest> read_manifest(std::string_view text) {
  // Tested before parsing, so the limit also holds for text that did not come through the capped
  // fetch; exactly kMostManifestBytes is still accepted.
  if (text.size() > kMostManifestBytes) return base::fail("update manifest is too large");
  auto manifest = CliUpdateManifest::from_json(text);
  if (!manifest)
    return std::unexpected(std::move(manifest).error().context("invalid update manifest"));
  VM_TRY_VOID(validate_manifest(*manifest));
  return manifest;
}

// Self-replacement needs both conditions: a target such as x86_64-pc-windows-msvc is manual
// whatever its kind, and a kind other than "binary" is manual on every target. Both tests are
// case-sensitive.
DownloadInstallPlan install_plan_for_target(std::string_view target, std::string_view kind) {
  if (kind == "binary" && target.find("windows") == std::string_view::npos)
    return DownloadInstallPlan::ReplaceCurrentExecutable;
  return DownloadInstallPlan::ManualInstall;
}

}  // namespace velomink::update
