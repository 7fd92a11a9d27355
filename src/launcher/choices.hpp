#pragma once
// What the launcher offers and what it returns: the tool list, the project list (current
// directory, favourites, recent projects, a typed path), the relay address offered for a
// project, and the update notice the screens show.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/config.hpp"
#include "cli/i18n.hpp"
#include "cli/recent_store.hpp"

namespace velomink::tui {

namespace fs = std::filesystem;
using cli::i18n::CliLanguage;

struct LaunchTool {
  enum class Kind { Builtin, Custom };
  Kind kind = Kind::Builtin;
  std::string name;  // the built-in kind, or the custom tool's name (its session kind)
  std::string cmd;   // custom tools only
  std::vector<std::string> args;
  bool operator==(const LaunchTool&) const = default;

  static LaunchTool builtin(std::string kind) { return {Kind::Builtin, std::move(kind), {}, {}}; }
};

struct ToolChoice {
  std::string label;
  LaunchTool tool;
  bool operator==(const ToolChoice&) const = default;
};

struct LaunchChoice {
  LaunchTool tool;
  std::optional<fs::path> project;   // none: the current directory
  std::optional<std::string> relay;  // none: a local run without pairing
  bool operator==(const LaunchChoice&) const = default;
};

enum class ProjectChoiceKind { CurrentDirectory, Path, CustomPath };

struct ProjectChoice {
  std::string label;
  ProjectChoiceKind kind = ProjectChoiceKind::CurrentDirectory;
  fs::path path;  // for ProjectChoiceKind::Path
  bool operator==(const ProjectChoice&) const = default;
};

struct UpdateNotice {
  std::string latest_version;
  bool operator==(const UpdateNotice&) const = default;
};

// Where the update check leaves its notice for the screens: posted from any thread, taken
// without waiting.
class NoticeMailbox {
 public:
  void post(std::string latest_version);
  std::optional<UpdateNotice> try_take();

 private:
  std::mutex mutex_;
  std::optional<UpdateNotice> notice_;
};

// The places the choices read from the system, replaceable in tests.
struct Places {
  std::function<std::optional<fs::path>()> current_dir;
  std::function<base::Result<fs::path>()> recent_file;
  static Places system();
};

// The built-in tools in their launcher order, then one entry per custom tool in file order.
std::vector<ToolChoice> tool_choices(const cli::config::Config& config, CliLanguage lang);

// The recent records, newest first; empty when the file cannot be found or read.
std::vector<cli::recent_store::RecentRecord> load_recent(const Places& places);

// The current directory first, then new favourites (starred), new recent projects, and the
// custom path entry last.
std::vector<ProjectChoice> project_choices(
    const std::vector<cli::recent_store::RecentRecord>& recent,
    const std::vector<fs::path>& favorites, CliLanguage lang,
    const std::optional<fs::path>& current_dir);

// The relay address to offer for `project` (none: the current directory): the newest record
// of that project, else the configuration's default relay, else the newest record's.
std::optional<std::string> prefill_relay(const std::vector<cli::recent_store::RecentRecord>& recent,
                                         const std::optional<fs::path>& project,
                                         const cli::config::Config& config,
                                         const std::optional<fs::path>& current_dir);

std::optional<fs::path> project_choice_path(const ProjectChoice& choice,
                                            const std::optional<fs::path>& current_dir);

// A path typed on the path screen, with a leading "~" or "~/" standing for `home` (as a shell
// reads it); other text, and everything when `home` is none or empty, is taken as typed.
fs::path expand_typed_path(const std::string& typed, const std::optional<std::string>& home);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string display_path(const fs::path& path);

}  // namespace velomink::tui
