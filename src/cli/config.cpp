/*
 * Loads, edits and writes the settings as JSON, and compares paths for the favourites. Loading
 * goes from text to strict JSON to from_json, where the first bad field fails the whole load.
 * change_file holds the file's lock around load, edit and save, while a direct call of save takes
 * no lock. paths_equal and normal_path_key both rest on components, which keeps the two in
 * agreement.
 */
#include "cli/config.hpp"

#include <cstdlib>
#include <string_view>

#include "cli/store_file.hpp"
#include "cli/text.hpp"
#include "cli/try.hpp"

namespace velomink::cli::config {

namespace fs = std::filesystem;
using store_file::Json;

base::Result<fs::path> config_dir() {
  // An empty XDG_CONFIG_HOME counts as unset; otherwise the result would be the relative path
  // "velomink".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return fs::path(xdg) / "velomink";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "velomink";
  return base::fail("HOME is not set");
}

namespace {

// The components as the comparison sees them.
std::vector<std::string_view> components(const std::string& p) {
  // The views point into `p`, so that string must outlive the result.
  std::vector<std::string_view> out;
  std::string_view s(p);
  // The root is a component of its own, which keeps "/a" different from "a".
  if (s.starts_with('/')) out.emplace_back("/");
  bool first = true;
  std::size_t start = 0;
  // A start equal to the size is still valid for substr and gives an empty part, which is skipped;
  // the next start lies past the size and ends the loop. So "a//b/" gives "a" and "b".
  while (start <= s.size()) {
    auto end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    auto part = s.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A "." stays only at the head of a relative path: "./a" gives "." and "a", but "a/./b" gives
    // "a" and "b", and "/./a" gives "/" and "a".
    if (part == "." && !(first && out.empty())) continue;
    first = false;
    out.push_back(part);
  }
  return out;
}

base::Result<CustomTool> read_tool(const Json& value, std::string where) {
  auto obj = CLI_TRY(store_file::ObjectReader::of(value, std::move(where)));
  CustomTool t;
  t.name = CLI_TRY(obj.required_string("name"));
  t.label = CLI_TRY(obj.optional_string("label"));
  t.cmd = CLI_TRY(obj.required_string("cmd"));
  t.args = CLI_TRY(obj.string_list("args"));
  return t;
}

base::Result<Config> from_json(const Json& value) {
  auto obj = CLI_TRY(store_file::ObjectReader::of(value, ""));
  Config c;
  c.default_relay = CLI_TRY(obj.optional_string("default_relay"));
  c.default_tool = CLI_TRY(obj.optional_string("default_tool"));
  for (auto& f : CLI_TRY(obj.string_list("favorites"))) c.favorites.emplace_back(std::move(f));
  auto tools = CLI_TRY(obj.array("tools", false));
  // The index goes into the error's place name, so a fault in the second tool is reported at
  // "tools[1]".
  for (std::size_t i = 0; i < tools.size(); ++i)
    c.tools.push_back(CLI_TRY(read_tool(*tools[i], "tools[" + std::to_string(i) + "]")));
  c.return_to_launcher = CLI_TRY(obj.boolean("return_to_launcher", true));
  return c;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

std::string normal_path_key(const fs::path& p) {
  // Components joined by NUL, which no component holds; a leading "/" is a component of its own.
  std::string key;
  // The NUL after each part keeps "ab/c" and "a/bc" apart; joined without it, both would be "abc".
  for (const auto part : components(p.native())) {
    key += part;
    key += '\0';
  }
  return key;
}

base::Result<Config> Config::load(const fs::path& path) {
  auto text = store_file::read_text_file(path);
  if (!text)
    return std::unexpected(
        std::move(text).error().context("failed to read " + store_file::display(path)));
  // The outer layer of `text` is a read error, the inner one tells whether there was a file at
  // all.
  if (!*text) return Config{};
  auto parsed = store_file::parse_strict_json(**text);
  // A syntax fault is reworded and kept in the same Result, so that the single check below adds
  // the file's name to syntax and field errors alike.
  if (!parsed) parsed = base::fail(store_file::json_fault_description(parsed.error().message()));
  base::Result<Config> config = parsed ? from_json(*parsed) : std::unexpected(parsed.error());
  if (!config)
    return std::unexpected(
        std::move(config).error().context("failed to parse " + store_file::display(path)));
  return config;
}

base::Result<std::string> Config::to_json_text() const {
  // Absent options and empty lists leave no key, so a default Config becomes an object with just
  // return_to_launcher.
  Json j = Json::object();
  if (default_relay) j["default_relay"] = *default_relay;
  if (default_tool) j["default_tool"] = *default_tool;
  if (!favorites.empty()) {
    Json list = Json::array();
    for (const auto& f : favorites) list.push_back(f.native());
    j["favorites"] = std::move(list);
  }
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      Json tj = Json::object();
      tj["name"] = t.name;
      if (t.label) tj["label"] = *t.label;
      tj["cmd"] = t.cmd;
      if (!t.args.empty()) tj["args"] = t.args;
      list.push_back(std::move(tj));
    }
    j["tools"] = std::move(list);
  }
  j["return_to_launcher"] = return_to_launcher;
  auto out = store_file::to_pretty_json(j);
  if (!out)
    return std::unexpected(std::move(out).error().context("failed to encode velomink config"));
  return out;
}

base::Status Config::save(const fs::path& path) const {
  if (path.has_parent_path()) {
    if (auto ok = store_file::create_directories(path.parent_path()); !ok)
      return std::unexpected(std::move(ok).error().context(
          "failed to create " + store_file::display(path.parent_path())));
  }
  // The text is complete before the file is touched, so a failed encoding leaves the old settings
  // in place.
  auto json = CLI_TRY(to_json_text());
  if (auto ok = store_file::rewrite_file_keeping_mode(path, json + "\n"); !ok)
    return std::unexpected(
        std::move(ok).error().context("failed to write " + store_file::display(path)));
  return {};
}

base::Result<Config::Changed> Config::change_file(const fs::path& path,
                                                  const std::function<void(Config&)>& change) {
  // The lock needs a name: a temporary would be destroyed at the end of this statement, before the
  // load and the save.
  const auto lock = CLI_TRY(store_file::StoreLock::acquire(path));
  Changed changed{CLI_TRY(load(path)), {}};
  change(changed.config);
  // A failed save does not make the Result an error, so callers must look at `saved` as well.
  changed.saved = changed.config.save(path);
  return changed;
}

bool Config::remove_favorite(const fs::path& path) {
  return std::erase_if(favorites, [&](const fs::path& f) { return paths_equal(f, path); }) > 0;
}

bool Config::toggle_favorite(const fs::path& path) {
  // One toggle removes all equal spellings, such as "/srv/app" and "/srv/app/". A new favourite is
  // stored as given, not normalised.
  if (remove_favorite(path)) return false;
  favorites.push_back(path);
  return true;
}

}  // namespace velomink::cli::config
