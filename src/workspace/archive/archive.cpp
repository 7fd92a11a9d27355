/*
 * Chooses an archive format from the end of a file name and turns the file into a bounded preview
 * listing. preview_archive checks the name, the size limit and the descriptor in that order, then
 * hands over to the lister for the format. Single gzip files are listed here from their header and
 * trailer alone, while the tar, ZIP and 7z listers are only called. A failed listing reaches the
 * caller as an error, not as an empty preview.
 */
#include "workspace/archive/archive.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "workspace/archive/walk.hpp"
#include "workspace/text.hpp"

namespace velomink::workspace::archive {

using protocol::FilePreview;
using protocol::WorkspaceErrorCode;

WorkspaceServiceError unreadable_archive() {
  return WorkspaceServiceError::make(WorkspaceErrorCode::InvalidRequest,
                                     "archive could not be read", false);
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Matched against a lowercased name, so each suffix here must be lowercase and keep its dot.
constexpr std::array<std::string_view, 13> kZipSuffixes{".zip",   ".jar",  ".war", ".ear", ".apk",
                                                        ".aab",   ".aar",  ".ipa", ".whl", ".egg",
                                                        ".nupkg", ".vsix", ".crx"};

}  // namespace

namespace detail {

// Builds exactly one entry without inflating anything. The name comes from the header or, failing
// that, from the file's own name, and the size comes from the last four bytes.
WsResult<EntryList> list_single_gzip(int fd, std::uint64_t size, std::string_view file_name) {
  if (size < 4) return ws_fail(unreadable_archive());
  // The header: magic, method 8, flags, mtime, extra flags, OS.
  std::uint8_t head[10];
  if (!detail::read_exact_at(fd, 0, head, sizeof head)) return ws_fail(unreadable_archive());
  // The top three flag bits are reserved in the gzip format, so a header that sets one is refused.
  if (head[0] != 0x1F || head[1] != 0x8B || head[2] != 8 || (head[3] & 0xE0) != 0)
    return ws_fail(unreadable_archive());
  const std::uint8_t flags = head[3];
  const std::uint32_t mtime = detail::le32(head + 4);
  std::uint64_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    std::uint8_t xlen[2];
    if (!detail::read_exact_at(fd, pos, xlen, 2)) return ws_fail(unreadable_archive());
    // The field is a two-byte length followed by that many bytes, so a length of 6 moves the
    // position from 10 to 18.
    pos += 2 + std::uint64_t{detail::le16(xlen)};
    if (pos > size) return ws_fail(unreadable_archive());
  }
  std::optional<std::string> stored;
  if (flags & 0x08) {  // FNAME, zero-terminated; a name past 4 KiB is not kept
    constexpr std::size_t kKeep = 4096;
    std::string name;
    bool overlong = false;
    bool terminated = false;
    char buf[kReadBuffer];
    // After the name grows too long the scan still runs on to its zero byte, because a name
    // without a terminator makes the whole file unreadable. Once overlong is set the name is
    // dropped, even if a later chunk would fit.
    while (!terminated && pos < size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - pos));
      if (!detail::read_exact_at(fd, pos, buf, want)) return ws_fail(unreadable_archive());
      const void* z = std::memchr(buf, 0, want);
      const std::size_t take =
          z ? static_cast<std::size_t>(static_cast<const char*>(z) - buf) : want;
      if (name.size() + take > kKeep) {
        overlong = true;
      } else {
        name.append(buf, take);
      }
      pos += take + (z ? 1 : 0);
      terminated = z != nullptr;
    }
    if (!terminated) return ws_fail(unreadable_archive());
    if (!overlong) stored = std::move(name);
  }
  std::uint8_t trailer[4];
  // The size check at the top keeps this subtraction from wrapping. The trailer holds the
  // uncompressed length modulo 2^32, so 5 GiB of content shows as 1 GiB.
  if (!detail::read_exact_at(fd, size - 4, trailer, 4))
    return ws_fail(WorkspaceServiceError::io(EIO));
  const std::uint64_t usize = detail::le32(trailer);

  std::optional<std::string> name;
  // A stored name that is not UTF-8 or that normalization refuses falls through to the file name.
  if (stored && base::is_valid_utf8(*stored)) name = normalize_entry_path(*stored);
  if (!name && base::is_valid_utf8(file_name)) {
    auto ext = extension_of(file_name);
    // The extra 1 removes the dot: with extension gz, notes.txt.gz keeps 12 - 2 - 1 = 9
    // characters, notes.txt.
    name = std::string(ext ? file_name.substr(0, file_name.size() - ext->size() - 1) : file_name);
  }
  if (!name) name = "compressed-file";
  EntryList list;
  // An mtime of zero means no timestamp in gzip, so it is reported as absent.
  list.entries.push_back(
      protocol::ArchiveEntry{std::move(*name), false, usize,
                             mtime != 0 ? std::optional<std::uint64_t>(mtime) : std::nullopt});
  return list;
}

// Succeeds only when all n bytes were read; short reads are continued, interrupted ones retried,
// and end of file counts as failure. pread leaves the descriptor's own offset untouched.
bool read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

}  // namespace detail

std::optional<Format> format_for(std::string_view file_name) {
  if (file_name.empty() || !base::is_valid_utf8(file_name)) return std::nullopt;
  const std::string n = ascii_lower(file_name);
  // Must come before the plain .gz test, which would also match and list the tar as one compressed
  // file.
  if (ends_with(n, ".tar.gz")) return Format::TarGz;
  if (ends_with(n, ".tgz")) return Format::Tgz;
  for (auto s : kZipSuffixes)
    if (ends_with(n, s)) return Format::Zip;
  if (ends_with(n, ".7z")) return Format::SevenZip;
  if (ends_with(n, ".tar")) return Format::Tar;
  if (ends_with(n, ".gz")) return Format::Gz;
  return std::nullopt;
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::TarGz:
      return "tar.gz";
    case Format::Tgz:
      return "tgz";
    case Format::Zip:
      return "zip";
    case Format::SevenZip:
      return "7z";
    case Format::Tar:
      return "tar";
    case Format::Gz:
      return "gz";
  }
  return "";
}

std::optional<std::string> normalize_entry_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string s(name);
  // Done before the checks below, so that a\..\b and \dir are judged like their slash forms.
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.front() == '/') return std::nullopt;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.size() >= 2 && s[1] == ':' && letter(s[0])) return std::nullopt;
  std::size_t i = 0;
  // Compares whole components, so a..b passes while a/.. is refused. The position may equal the
  // length for a trailing slash; that last component is empty and ends the loop.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (std::string_view(s).substr(i, j - i) == "..") return std::nullopt;
    i = j + 1;
  }
  std::size_t start = 0;
  while (s.compare(start, 2, "./") == 0) start += 2;
  return s.substr(start);
}

WsResult<std::optional<FilePreview>> preview_archive(const SourceFile& file,
                                                     std::string_view file_name,
                                                     std::string_view request_path,
                                                     std::chrono::steady_clock::duration budget) {
  const auto format = format_for(file_name);
  if (!format) return std::optional<FilePreview>{};
  // Tested before the descriptor, so an oversized file gets its too-large preview even if opening
  // it failed.
  if (file.size > kLargestArchive)
    return std::optional<FilePreview>(
        FilePreview{FilePreview::TooLarge{std::string(request_path), file.size, kLargestArchive}});
  // For 7z a failed open gives the generic unreadable error; the other formats pass on the saved
  // errno.
  if (file.fd < 0) {
    if (*format == Format::SevenZip) return ws_fail(unreadable_archive());
    return ws_fail(WorkspaceServiceError::io(file.open_error));
  }
  WsResult<EntryList> list = [&]() -> WsResult<EntryList> {
    switch (*format) {
      case Format::TarGz:
      case Format::Tgz:
        return list_tar_entries(file.fd, true, budget);
      case Format::Tar:
        return list_tar_entries(file.fd, false, budget);
      case Format::Zip:
        return detail::list_zip(file.fd, file.size, budget);
      case Format::SevenZip:
        return detail::list_7z(file.fd, file.size, budget);
      case Format::Gz:
        return detail::list_single_gzip(file.fd, file.size, file_name);
    }
    return ws_fail(unreadable_archive());
  }();
  if (!list) return ws_fail(list.error());
  return std::optional<FilePreview>(
      FilePreview{FilePreview::Archive{std::string(request_path), std::string(format_name(*format)),
                                       std::move(list->entries), list->has_more}});
}

}  // namespace velomink::workspace::archive
