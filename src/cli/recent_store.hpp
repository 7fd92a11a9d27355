#pragma once
// The recent-sessions store `recent.json`: every mirrored session the app joined, newest
// first, each under a stable, unique, readable id, so it can be listed, run again by number
// or id, and forgotten.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/i18n.hpp"

namespace velomink::cli::recent_store {

struct RecentRecord {
  std::string id;
  std::string kind;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path project;
  std::string relay;
  std::uint64_t last_used_at = 0;  // Unix seconds
  std::uint64_t use_count = 1;
  bool operator==(const RecentRecord&) const = default;
};

class RecentStore {
 public:
  RecentStore() = default;
  // Sorts the records (newest first, then by id) and gives every duplicated id a fresh one.
  static RecentStore from_records(std::vector<RecentRecord> records);

  // A missing file gives an empty store; records of an invalid kind are dropped.
  static base::Result<RecentStore> load(const std::filesystem::path& path);
  base::Status save(const std::filesystem::path& path) const;
  // One change of the file at `path`, made under the file's lock (store_file::StoreLock) from
  // its load to its save: loads the store as it stands, lets `change` work on it and saves
  // when `change` says the store is to be written. Nothing is saved when the load or `change`
  // fails. Every change of recent.json goes through here.
  static base::Status change_file(const std::filesystem::path& path,
                                  const std::function<base::Result<bool>(RecentStore&)>& change);

  // Records a use of a target with a relay at `now`; whether the store changed.
  bool upsert_target(const TargetCommand& target, std::uint64_t now);
  // A record by number (1-based) or id, as a target with its relay.
  [[nodiscard]] base::Result<TargetCommand> resolve_target(std::string_view selector) const;
  base::Result<RecentRecord> forget(std::string_view selector);
  std::size_t forget_project(const std::filesystem::path& project);

  [[nodiscard]] const std::vector<RecentRecord>& records() const { return records_; }

 private:
  [[nodiscard]] base::Result<std::size_t> select(std::string_view selector) const;
  void sort();
  std::vector<RecentRecord> records_;
};

// The 32-bit FNV-1 hash (multiply, then exclusive-or).
std::uint32_t fnv1_32(std::string_view bytes);
// Kind, "-" and the slug of the project's last component.
std::string base_id(std::string_view kind, const std::filesystem::path& project);

std::string format_recent_list_for_language(const RecentStore& store, i18n::CliLanguage lang);

base::Result<std::filesystem::path> recent_file_path();
// Loads the file at `path`, records the target at `now` and saves when that changed it.
base::Status remember_recent_target_at(const std::filesystem::path& path,
                                       const TargetCommand& target, std::uint64_t now);
base::Status remember_recent_target(const TargetCommand& target);
// The `forget` subcommand's change: removes the selected record from the file and saves it.
base::Result<RecentRecord> forget_recent_at(const std::filesystem::path& path,
                                            std::string_view selector);
// Removes every record of `project` from the file and saves it.
base::Status forget_recent_project_at(const std::filesystem::path& path,
                                      const std::filesystem::path& project);
// The same, printing a warning on standard error instead of failing.
void remember_recent_target_or_warn(const TargetCommand& target);

}  // namespace velomink::cli::recent_store
