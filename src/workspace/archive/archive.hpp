#pragma once
// Listings of archives for the file preview: ZIP (with ZIP64) and the formats built on it, 7z,
// tar, tar over gzip and single gzip files. Only the archive's directory (for tar the entry
// headers) is read; nothing is extracted. A listing is bounded by the file's size, 50 entries and
// a time budget.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace/response.hpp"
#include "workspace/service_error.hpp"

namespace velomink::workspace::archive {

inline constexpr std::uint64_t kLargestArchive = 268'435'456;
inline constexpr std::size_t kMostEntries = 50;
inline constexpr std::chrono::milliseconds kListingBudget{3000};
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::uint64_t kMostTarGzBytes = 67'108'864;
// The most a 7z archive's header may unpack to before it is refused.
inline constexpr std::uint64_t kMost7zHeaderBytes = 67'108'864;
// The most the reader's tables for a 7z header's declared entries, folders and streams may cost,
// so that a listing stays within 256 MiB together with the header itself.
inline constexpr std::uint64_t kMost7zRecordBytes = 134'217'728;

enum class Format { TarGz, Tgz, Zip, SevenZip, Tar, Gz };

// The format chosen by the end of a final path component (ASCII case-insensitive), or none.
[[nodiscard]] std::optional<Format> format_for(std::string_view file_name);
[[nodiscard]] std::string_view format_name(Format f);

// An entry name made safe to show, or none when it is empty, absolute, names a drive or holds
// a ".." component. Backslashes become '/' and leading "./" repetitions are dropped.
[[nodiscard]] std::optional<std::string> normalize_entry_path(std::string_view name);

// A file to list: the descriptor the caller verified (or -1 with the errno that opening failed
// with), and its size from that descriptor.
struct SourceFile {
  int fd = -1;
  int open_error = 0;
  std::uint64_t size = 0;
};

struct EntryList {
  std::vector<protocol::ArchiveEntry> entries;
  bool has_more = false;
};

// The listing of `file` when `file_name` (the final component of its real path) is an archive
// name: an `archive` or `too_large` preview, or the error of a listing that failed. None when
// the name is no archive name. `budget` is the time the entry walk may take.
[[nodiscard]] WsResult<std::optional<protocol::FilePreview>> preview_archive(
    const SourceFile& file, std::string_view file_name, std::string_view request_path,
    std::chrono::steady_clock::duration budget = kListingBudget);

// The entries of a tar stream read from `fd`, decompressed as gzip first when `gzip` is set.
[[nodiscard]] WsResult<EntryList> list_tar_entries(
    int fd, bool gzip, std::chrono::steady_clock::duration budget = kListingBudget);

// "archive could not be read", invalid_request, not retryable.
[[nodiscard]] WorkspaceServiceError unreadable_archive();

}  // namespace velomink::workspace::archive
