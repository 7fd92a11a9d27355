/*
 * Keeps the list of recent sessions: it is loaded from JSON, given unique ids, sorted newest
 * first, edited and written back. The position in that order is the number a user can select, so
 * adding or refreshing a record sorts again. The functions at the end that change a file at a path
 * all go through change_file, which holds the file's lock from the load to the save. Paths are
 * compared with config::paths_equal, so different spellings of one project count as the same.
 */
#include "cli/recent_store.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/config.hpp"
#include "cli/stdio.hpp"
#include "cli/store_file.hpp"
#include "cli/text.hpp"
#include "cli/try.hpp"

namespace velomink::cli::recent_store {

namespace fs = std::filesystem;
using i18n::CliLanguage;
using store_file::Json;

std::uint32_t fnv1_32(std::string_view bytes) {
  std::uint32_t h = 0x811C9DC5u;
  // The bytes must be unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash as well.
  for (unsigned char b : bytes) {
    // Multiplying before the xor is FNV-1; the reverse order is FNV-1a and gives other hashes, and
    // so other ids. The product wraps modulo 2^32, as the hash expects.
    h *= 0x01000193u;
    h ^= b;
  }
  return h;
}

namespace {

// The last component when it is an ordinary name; the path's own rules for what counts.
std::optional<std::string> last_normal_component(const fs::path& project) {
  const std::string& s = project.native();
  std::size_t end = s.size();
  // Each round drops trailing slashes and looks at the last part. For "/srv/app/./" the first part
  // is "." at index 9, so the search goes on in "/srv/app/" and finds "app". The end shrinks on
  // every retry, so the loop finishes.
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    // An empty path or one made of slashes alone has no name to offer.
    if (end == 0) return std::nullopt;
    auto slash = s.rfind('/', end - 1);
    std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    std::string part = s.substr(begin, end - begin);
    // A "." inside the path is no component; a leading one is the current directory.
    if (part == "." && begin > 0) {
      end = begin;
      continue;
    }
    // A "." that gets here is the whole of what remains, and ".." does not say which directory it
    // means, so neither can serve as a name.
    if (part == "." || part == "..") return std::nullopt;
    return part;
  }
}

// Makes the readable part of an id, holding just 'a'-'z', '0'-'9' and inner dashes. "My App (2)"
// becomes "my-app-2-" in the loop and "my-app-2" after trimming.
std::string slug(const fs::path& project) {
  auto name = last_normal_component(project);
  std::string source = name && base::is_valid_utf8(*name) ? *name : "project";
  std::string out;
  bool dash = false;
  for (std::size_t i = 0; i < source.size();) {
    // The decoder moves `i` past the character it read, which is why the loop header has no
    // increment.
    char32_t c = base::decode_utf8_next(source, i);
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out += static_cast<char>(c);
      dash = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      dash = false;
    } else if (!dash) {
      // A whole run of other characters gives a single dash, because `dash` stays set until the
      // next letter or digit.
      out += '-';
      dash = true;
    }
  }
  auto first = out.find_first_not_of('-');
  // A name without any ASCII letter or digit, such as "___", leaves only a dash and gets the
  // fallback word.
  if (first == std::string::npos) return "project";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

using TakenIds = std::unordered_set<std::string>;
// For each hashed candidate, the first n not yet tried. Ids are only ever added to the taken
// set while a store is normalised, so every number below it stays taken: a walk over many
// records of one id tries each number once instead of counting up from 2 for every record.
using NextSuffix = std::unordered_map<std::string, std::uint64_t>;

// Tries three forms in turn: for kind "shell" and project "/srv/app" first "shell-app", then that
// with eight hex digits of the path's hash, then the hashed form with "-2", "-3" and so on. The
// hash separates projects that share only their last component. The result is not added to
// `taken`; the caller must do that before it asks for another id.
std::string unique_id(std::string_view kind, const fs::path& project, const TakenIds& taken,
                      NextSuffix& next) {
  std::string base = base_id(kind, project);
  if (!taken.contains(base)) return base;
  // The lossy conversion can make two different paths hash alike; the counter below still keeps
  // their ids apart.
  std::string hashed = fmt::format("{}-{:08x}", base, fnv1_32(base::utf8_lossy(project.native())));
  if (!taken.contains(hashed)) return hashed;
  // `n` refers to the map's entry, so the count survives this call. It is left at the number
  // returned, which the next call finds taken and steps over.
  std::uint64_t& n = next.try_emplace(hashed, 2).first->second;
  for (;; ++n) {
    std::string candidate = fmt::format("{}-{}", hashed, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

bool newer_first(const RecentRecord& a, const RecentRecord& b) {
  // Larger times come first. Once ids are unique no two records tie, so the order is fully
  // determined.
  if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
  return a.id < b.id;  // byte order, a prefix first
}

base::Result<RecentRecord> read_record(const Json& value, std::string where) {
  auto obj = CLI_TRY(store_file::ObjectReader::of(value, std::move(where)));
  RecentRecord r;
  r.id = CLI_TRY(obj.required_string("id"));
  r.kind = CLI_TRY(obj.required_string("kind"));
  auto program = CLI_TRY(obj.optional_string("program"));
  auto cmd = CLI_TRY(obj.optional_string("cmd"));
  // `program` wins over `cmd`, and with neither the kind itself is the program.
  r.program = program ? *program : cmd ? *cmd : r.kind;
  r.args = CLI_TRY(obj.string_list("args"));
  r.project = fs::path(CLI_TRY(obj.required_string("project")));
  r.relay = CLI_TRY(obj.required_string("relay"));
  r.last_used_at = CLI_TRY(obj.required_u64("last_used_at"));
  r.use_count = CLI_TRY(obj.required_u64("use_count"));
  return r;
}

base::Result<std::vector<RecentRecord>> from_json(const Json& value) {
  auto obj = CLI_TRY(store_file::ObjectReader::of(value, ""));
  auto version = CLI_TRY(obj.required_u64("version"));
  // The version is checked for its range only; any value from 0 to 255 is read in the same way.
  if (version > 255)
    return base::fail(fmt::format("invalid value: integer `{}`, expected u8 at version", version));
  auto items = CLI_TRY(obj.array("records", true));
  std::vector<RecentRecord> records;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A malformed record fails the whole load. The index counts entries as they stand in the file,
    // dropped ones included, so the message points at the right one.
    auto r = CLI_TRY(read_record(*items[i], "records[" + std::to_string(i) + "]"));
    // A record whose kind could not name a file is dropped, not an error of the whole file.
    if (validate_session_kind(r.kind)) records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

std::string base_id(std::string_view kind, const fs::path& project) {
  return std::string(kind) + "-" + slug(project);
}

RecentStore RecentStore::from_records(std::vector<RecentRecord> records) {
  RecentStore s;
  s.records_ = std::move(records);
  // Sorting first lets the newest of several records with the same id keep it; the older ones are
  // renamed below.
  s.sort();
  TakenIds taken;
  NextSuffix next;
  for (auto& r : s.records_) {
    // `taken` holds just the ids passed so far, so a new id may match that of a later record,
    // which is then renamed in its turn.
    if (taken.contains(r.id)) r.id = unique_id(r.kind, r.project, taken, next);
    taken.insert(r.id);
  }
  // The id decides between equal times, so renaming can change the order.
  s.sort();
  return s;
}

void RecentStore::sort() {
  // Before duplicates are renamed, two records can agree in both time and id; a stable sort keeps
  // these in file order, so the same one keeps its id on every load.
  std::stable_sort(records_.begin(), records_.end(), newer_first);
}

base::Result<RecentStore> RecentStore::load(const fs::path& path) {
  auto text = store_file::read_text_file(path);
  if (!text)
    return std::unexpected(
        std::move(text).error().context("failed to read " + store_file::display(path)));
  if (!*text) return RecentStore{};
  auto parsed = store_file::parse_strict_json(**text);
  if (!parsed) parsed = base::fail(store_file::json_fault_description(parsed.error().message()));
  auto records = parsed ? from_json(*parsed) : std::unexpected(parsed.error());
  if (!records)
    return std::unexpected(
        std::move(records).error().context("failed to parse " + store_file::display(path)));
  // Renamed ids and dropped records change only the copy in memory until something saves the
  // store.
  return from_records(std::move(*records));
}

base::Status RecentStore::save(const fs::path& path) const {
  if (path.has_parent_path()) {
    if (auto ok = store_file::create_directories(path.parent_path()); !ok)
      return std::unexpected(std::move(ok).error().context(
          "failed to create " + store_file::display(path.parent_path())));
  }
  Json list = Json::array();
  for (const auto& r : records_) {
    Json j = Json::object();
    j["id"] = r.id;
    j["kind"] = r.kind;
    // Written under this key whichever one it was read from, so a file that used `cmd` loses that
    // key on its next save.
    j["program"] = r.program;
    j["args"] = r.args;
    j["project"] = r.project.native();
    j["relay"] = r.relay;
    j["last_used_at"] = r.last_used_at;
    j["use_count"] = r.use_count;
    list.push_back(std::move(j));
  }
  Json file = Json::object();
  file["version"] = 1;
  file["records"] = std::move(list);
  auto json = store_file::to_pretty_json(file);
  if (!json)
    return std::unexpected(
        std::move(json).error().context("failed to encode " + store_file::display(path)));
  if (auto ok = store_file::rewrite_file_keeping_mode(path, *json + "\n"); !ok)
    return std::unexpected(
        std::move(ok).error().context("failed to write " + store_file::display(path)));
  return {};
}

base::Status RecentStore::change_file(
    const fs::path& path, const std::function<base::Result<bool>(RecentStore&)>& change) {
  const auto lock = CLI_TRY(store_file::StoreLock::acquire(path));
  auto store = CLI_TRY(load(path));
  // An error from `change` returns before the save, and false skips it; in both cases the file
  // stays as it was.
  const bool write = CLI_TRY(change(store));
  if (write) return store.save(path);
  return {};
}

bool RecentStore::upsert_target(const TargetCommand& target, std::uint64_t now) {
  // A record needs a relay, so a local-only run is not remembered, and false tells change_file to
  // write nothing.
  if (!target.relay) return false;
  for (auto& r : records_) {
    // All five fields must match, with the arguments in the same order; the same tool with other
    // arguments becomes a record of its own.
    if (r.kind == target.kind && config::paths_equal(r.project, target.project) &&
        r.relay == *target.relay && r.program == target.program && r.args == target.args) {
      r.last_used_at = now;
      // The count stops at the largest value instead of wrapping to 0.
      if (r.use_count < std::numeric_limits<std::uint64_t>::max()) ++r.use_count;
      // After this sort `r` may refer to a different record, so nothing may use it from here on.
      sort();
      return true;
    }
  }
  TakenIds taken;
  for (const auto& r : records_) taken.insert(r.id);
  NextSuffix next;
  RecentRecord r;
  r.id = unique_id(target.kind, target.project, taken, next);
  r.kind = target.kind;
  r.program = target.program;
  r.args = target.args;
  r.project = target.project;
  r.relay = *target.relay;
  r.last_used_at = now;
  r.use_count = 1;
  records_.push_back(std::move(r));
  sort();
  return true;
}

// A number is tried as a position first: "2" and "+2" both give index 1. A number beyond the list,
// or too large for 64 bits, is then looked up as an id, with any "+" kept. The index is valid only
// until the store is next sorted or shortened.
base::Result<std::size_t> RecentStore::select(std::string_view selector) const {
  // from_chars accepts no plus sign, so it is removed here.
  std::string_view digits = selector.starts_with('+') ? selector.substr(1) : selector;
  bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (value == 0) return base::fail("recent selector starts at 1");
      if (value <= records_.size()) return static_cast<std::size_t>(value - 1);
    }
  }
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (records_[i].id == selector) return i;
  return base::fail("recent session not found: " + std::string(selector));
}

base::Result<TargetCommand> RecentStore::resolve_target(std::string_view selector) const {
  const RecentRecord& r = records_[CLI_TRY(select(selector))];
  // Built from the stored program and arguments with no look at the built-in table or the
  // settings, so a custom tool needs no entry there.
  return TargetCommand{r.program, r.args, r.kind, r.project, r.relay};
}

base::Result<RecentRecord> RecentStore::forget(std::string_view selector) {
  std::size_t i = CLI_TRY(select(selector));
  // The record is moved out before erase, which shifts later ones into its place. Erasing keeps
  // the order, so no sort is needed.
  RecentRecord removed = std::move(records_[i]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  return removed;
}

std::size_t RecentStore::forget_project(const fs::path& project) {
  return std::erase_if(
      records_, [&](const RecentRecord& r) { return config::paths_equal(r.project, project); });
}

std::string format_recent_list_for_language(const RecentStore& store, CliLanguage lang) {
  if (store.records().empty())
    return std::string(
               i18n::pick(lang, "No recent velomink sessions.", "没有最近的 velomink 会话。")) +
           "\n";
  std::string out(i18n::pick(lang, "Recent velomink sessions:", "最近的 velomink 会话："));
  out += "\n\n";
  // Counts from 1 in the store's order, so the number shown is the one that select accepts.
  std::size_t n = 0;
  for (const auto& r : store.records()) {
    // A directory can be named anything, and a relay address is whatever was typed: neither
    // may reach the terminal with its control characters.
    out += fmt::format(
        "  {:>2}  {}  {}  {}  {} {}x\n", ++n, text::pad_right(r.kind, 8),
        text::pad_right(base::without_control_characters(store_file::display(r.project)), 40),
        text::pad_right(base::without_control_characters(r.relay), 28),
        i18n::pick(lang, "used", "使用"), r.use_count);
  }
  out += "\n";
  out += i18n::pick(lang, "Run", "运行");
  out += ":\n  velomink run 1\n";
  return out;
}

base::Result<fs::path> recent_file_path() {
  return CLI_TRY(config::config_dir()) / "recent.json";
}

base::Status remember_recent_target_at(const fs::path& path, const TargetCommand& target,
                                       std::uint64_t now) {
  // For a target without a relay the file is still locked and loaded, but not written.
  return RecentStore::change_file(path, [&](RecentStore& store) -> base::Result<bool> {
    return store.upsert_target(target, now);
  });
}

base::Result<RecentRecord> forget_recent_at(const fs::path& path, std::string_view selector) {
  RecentRecord removed;
  auto changed = RecentStore::change_file(path, [&](RecentStore& store) -> base::Result<bool> {
    removed = CLI_TRY(store.forget(selector));
    return true;
  });
  // The removed record is handed back only when the save succeeded too.
  if (!changed) return std::unexpected(std::move(changed).error());
  return removed;
}

base::Status forget_recent_project_at(const fs::path& path, const fs::path& project) {
  return RecentStore::change_file(path, [&](RecentStore& store) -> base::Result<bool> {
    store.forget_project(project);
    // The file is written even when no record matched.
    return true;
  });
}

base::Status remember_recent_target(const TargetCommand& target) {
  auto path = CLI_TRY(recent_file_path());
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time and
  // stay at the top of the list.
  return remember_recent_target_at(path, target, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

// Returns nothing, so a failed update ends as a one-line warning and the caller carries on.
void remember_recent_target_or_warn(const TargetCommand& target) {
  auto ok = remember_recent_target(target);
  if (ok) return;
  auto lang = i18n::from_system_locale();
  [[maybe_unused]] auto printed =
      stdio::print_err(std::string(i18n::pick(lang, "warning: failed to update recent sessions",
                                              "警告：更新最近会话失败")) +
                       ": " + ok.error().one_line() + "\n");
}

}  // namespace velomink::cli::recent_store
