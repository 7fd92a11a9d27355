#pragma once
// Rotation and retention of the session log: the live file is renamed to
// cli-<stamp>[-n].log (n 1..99, never replacing an archive), gzip-compressed to .log.gz in
// a background thread, and archives are pruned to the 10 newest not older than
// VELOMINK_LOG_RETAIN_DAYS (default 7) days.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velomink::relay::logging {

inline constexpr std::size_t kMaxLogArchives = 10;
inline constexpr std::uint64_t kDefaultRetainDays = 7;

// Seams for tests: where the stamp comes from and how the background job runs.
struct RotationHooks {
  std::function<std::string()> timestamp;            // default: local_timestamp
  std::function<void(std::function<void()>)> spawn;  // default: the job runs on the caller's thread
};

// "%Y-%m-%d %H:%M:%S" with blanks turned into "-" and all but "-", digits and letters dropped.
std::string archive_stamp(std::string_view timestamp);

// Renames the live log to a free archive name and starts its compression and pruning;
// returns the archive's path, or nothing when no free name exists or the rename failed
// (the live log then stays in place).
std::optional<std::filesystem::path> rotate_log_file(const std::filesystem::path& live,
                                                     const RotationHooks& hooks = {});
// The same for the live log `live` of the open directory `dir` (the path names the files in
// the result only): the look for a free name, the rename, the compression and the pruning all
// go through that descriptor (the background job keeps its own copy), so they stay in the
// directory that was opened, whatever its name comes to point at.
std::optional<std::filesystem::path> rotate_log_file_at(int dir, const std::filesystem::path& live,
                                                        const RotationHooks& hooks = {});
// Compresses the archive to .log.gz (mode 0600) and deletes it; on failure deletes the
// partial .log.gz and keeps the archive. Then prunes the directory.
void log_compression_thread(const std::filesystem::path& archive,
                            const std::filesystem::path& directory);
void log_compression_thread_at(int dir, const std::string& archive_name);
// The retention step, at the wall clock's present (or `now`, since 1970). Ages are exact to
// the nanosecond, so with a retention of 0 an archive made a moment ago is already too old.
void prune_log_archives(const std::filesystem::path& directory,
                        std::optional<std::chrono::nanoseconds> now = std::nullopt);
void prune_log_archives_at(int dir, std::optional<std::chrono::nanoseconds> now = std::nullopt);

}  // namespace velomink::relay::logging
