#pragma once
// The settings file `config.json` in the configuration directory: the launcher's preset relay
// and tool, favourite projects, custom tools and whether to return to the launcher.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velomink::cli::config {

struct CustomTool {
  std::string name;  // the session kind of its sessions
  std::optional<std::string> label;
  std::string cmd;
  std::vector<std::string> args;
  bool operator==(const CustomTool&) const = default;
};

struct Config {
  std::optional<std::string> default_relay;
  std::optional<std::string> default_tool;
  std::vector<std::filesystem::path> favorites;
  std::vector<CustomTool> tools;
  bool return_to_launcher = true;

  bool operator==(const Config&) const = default;

  // A missing file gives the defaults.
  static base::Result<Config> load(const std::filesystem::path& path);
  base::Status save(const std::filesystem::path& path) const;
  // One change of the file at `path` as it stands on disk, under the file's lock
  // (store_file::StoreLock): loads it, applies `change`, saves. What was applied comes back,
  // with how the save went; a failed load is the error, and then nothing is saved.
  struct Changed;
  static base::Result<Changed> change_file(const std::filesystem::path& path,
                                           const std::function<void(Config&)>& change);
  // The file's JSON text, without the final newline.
  [[nodiscard]] base::Result<std::string> to_json_text() const;

  // Removes every favourite equal to `path` (component by component); whether one was.
  bool remove_favorite(const std::filesystem::path& path);
  // Removes `path` when it is a favourite, else appends it; whether it is one afterwards.
  bool toggle_favorite(const std::filesystem::path& path);
};

struct Config::Changed {
  Config config;  // the file's settings with the change applied
  base::Status saved;
};

// XDG_CONFIG_HOME/velomink when that is set and not empty, else HOME/.config/velomink;
// "HOME is not set" without either. Not created here.
base::Result<std::filesystem::path> config_dir();

// Paths compared component by component: repeated and trailing separators and "."
// components other than a leading one do not count; ".." does; components compare exactly.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// The form of a path that this comparison sees: two paths are equal exactly when their
// normal forms are (a key for sets of paths).
std::string normal_path_key(const std::filesystem::path& p);

}  // namespace velomink::cli::config
