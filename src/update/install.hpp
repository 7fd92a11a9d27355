#pragma once
// Checking a download and putting it in place of the running executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velomink::update {

// The file's SHA-256 as 64 lower-case hexadecimal digits.
base::Result<std::string> sha256_file(const std::filesystem::path& path);
// Matches when `expected` equals the file's digest, letter case ignored.
base::Status verify_sha256(const std::filesystem::path& path, std::string_view expected);
// Nothing to check without an expected size.
base::Status check_download_size(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> expected);

// The name the download is stored under in the update directory, made from the last segment
// of its URL: never empty, never a path ("velomink-" and the target when nothing is left).
std::string download_file_name(std::string_view url, std::string_view target);

// The executable's path with its extension set to "old"; when that is the executable's own
// path (a program called "velomink.old"), the path with ".old" appended.
std::filesystem::path backup_path(const std::filesystem::path& executable);

// The running executable, as the operating system knows it.
base::Result<std::filesystem::path> current_executable_path();

// Replaces `executable` with a copy of `download`: the copy is written beside it (mode 0755,
// flushed to disk) and renamed over it, the previous file kept at `backup_path` (a second link
// to it, or a copy). The executable's path is never without a program: until that rename it
// holds the old one, afterwards the new one; a failure at any step leaves the old one.
base::Status replace_executable(const std::filesystem::path& executable,
                                const std::filesystem::path& download);
base::Status replace_current_executable(const std::filesystem::path& download);

}  // namespace velomink::update
