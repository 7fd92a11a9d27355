/*
 * Builds the lists the launcher screens show and works out what a pick stands for. The project
 * list takes the current directory, the favourites and the recent records in that order, and a set
 * of normalised path keys drops whatever an earlier source has already listed. The chosen row
 * becomes a path through project_choice_path, and that project, or the current directory when
 * there is none, selects the relay address to offer. NoticeMailbox stands apart from this: it is
 * one mutex-guarded slot between threads.
 */
#include "launcher/choices.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "cli/command.hpp"

namespace velomink::tui {

using cli::config::paths_equal;
using cli::i18n::pick;
using cli::recent_store::RecentRecord;

void NoticeMailbox::post(std::string latest_version) {
  // A second post before a take replaces the first, so a screen sees just the latest notice.
  std::lock_guard lock(mutex_);
  notice_ = UpdateNotice{std::move(latest_version)};
}

std::optional<UpdateNotice> NoticeMailbox::try_take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(notice_);
  // Moving from an optional leaves it engaged with an emptied string, so without this reset the
  // next take would return a blank notice.
  notice_.reset();
  return out;
}

Places Places::system() {
  return Places{
      .current_dir = []() -> std::optional<fs::path> {
        auto dir = cli::current_directory();
        if (!dir) return std::nullopt;
        return *dir;
      },
      .recent_file = [] { return cli::recent_store::recent_file_path(); },
  };
}

std::vector<ToolChoice> tool_choices(const cli::config::Config& config, CliLanguage lang) {
  std::vector<const cli::args::BuiltinCommand*> offered;
  for (const auto& row : cli::args::kBuiltinCommands)
    if (!row.launcher_label.empty()) offered.push_back(&row);
  // The sort is stable, so rows with the same launcher_place keep their order in the command
  // table.
  std::stable_sort(offered.begin(), offered.end(), [](const auto* a, const auto* b) {
    return a->launcher_place < b->launcher_place;
  });
  std::vector<ToolChoice> out;
  for (const auto* row : offered)
    out.push_back(
        {std::string(row->launcher_label), LaunchTool::builtin(std::string(row->session_kind()))});
  for (const auto& t : config.tools) {
    std::string label = t.label.value_or(t.name);
    label += "  (";
    label += pick(lang, "custom", "自定义");
    label += ")";
    out.push_back({std::move(label), LaunchTool{LaunchTool::Kind::Custom, t.name, t.cmd, t.args}});
  }
  return out;
}

// Both failures, no path for the file and a store that does not load, end as an empty list, so
// callers cannot tell them from a first run.
std::vector<RecentRecord> load_recent(const Places& places) {
  auto path = places.recent_file();
  if (!path) return {};
  auto store = cli::recent_store::RecentStore::load(*path);
  if (!store) return {};
  return store->records();
}

// With home "/home/u", "~" gives "/home/u" and "~/src" gives "/home/u/src", while "~bob/src" comes
// back unchanged. The slash is cut together with the tilde because joining an absolute path would
// discard the home part.
fs::path expand_typed_path(const std::string& typed, const std::optional<std::string>& home) {
  if (!home || home->empty()) return typed;
  if (typed == "~") return *home;
  if (typed.starts_with("~/")) return fs::path(*home) / typed.substr(2);
  return typed;
}

std::string display_path(const fs::path& path) {
  return base::utf8_lossy(path.native());
}

namespace {

bool listed(const std::vector<fs::path>& paths, const fs::path& p) {
  for (const auto& q : paths)
    if (paths_equal(q, p)) return true;
  return false;
}

// The paths already listed, by their normal form: each test and insertion costs one pass over
// the path, so the list is built in time linear in the number of records.
class ListedPaths {
 public:
  // Whether `p` was not listed yet; it is from now on.
  bool add(const fs::path& p) { return keys_.insert(cli::config::normal_path_key(p)).second; }

 private:
  std::unordered_set<std::string> keys_;
};

}  // namespace

std::vector<ProjectChoice> project_choices(const std::vector<RecentRecord>& recent,
                                           const std::vector<fs::path>& favorites, CliLanguage lang,
                                           const std::optional<fs::path>& current_dir) {
  ListedPaths seen;
  std::vector<ProjectChoice> out;
  std::string current(pick(lang, "Current directory", "当前目录"));
  if (current_dir) {
    const bool starred = listed(favorites, *current_dir);
    current = (starred ? "★ " : "") + current + "  (" + display_path(*current_dir) + ")";
    // Entered as seen before the loops, so a favourite or recent record of the same directory gets
    // no second row; its star is already on this one.
    seen.add(*current_dir);
  }
  out.push_back({std::move(current), ProjectChoiceKind::CurrentDirectory, {}});
  // Favourites must run before the recent records: a path in both is then listed once, with its
  // star.
  for (const auto& f : favorites) {
    if (!seen.add(f)) continue;
    out.push_back({"★ " + display_path(f), ProjectChoiceKind::Path, f});
  }
  for (const auto& r : recent) {
    if (!seen.add(r.project)) continue;
    out.push_back({display_path(r.project), ProjectChoiceKind::Path, r.project});
  }
  out.push_back({std::string(pick(lang, "Enter a custom path…", "输入自定义路径…")),
                 ProjectChoiceKind::CustomPath,
                 {}});
  return out;
}

std::optional<std::string> prefill_relay(const std::vector<RecentRecord>& recent,
                                         const std::optional<fs::path>& project,
                                         const cli::config::Config& config,
                                         const std::optional<fs::path>& current_dir) {
  // The first record that matches decides, so `recent` has to be newest first; the default relay
  // is consulted only when no record matches.
  const std::optional<fs::path> p = project ? project : current_dir;
  if (p)
    for (const auto& r : recent)
      if (paths_equal(r.project, *p)) return r.relay;
  if (config.default_relay) return config.default_relay;
  if (!recent.empty()) return recent.front().relay;
  return std::nullopt;
}

// None has two meanings here: the path has still to be typed, or the current directory is unknown.
// Callers that must tell them apart look at choice.kind.
std::optional<fs::path> project_choice_path(const ProjectChoice& choice,
                                            const std::optional<fs::path>& current_dir) {
  switch (choice.kind) {
    case ProjectChoiceKind::CurrentDirectory:
      return current_dir;
    case ProjectChoiceKind::Path:
      return choice.path;
    case ProjectChoiceKind::CustomPath:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velomink::tui
