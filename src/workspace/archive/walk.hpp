#pragma once
// The entry walk shared by every archive reader: the deadline, the name rule, the 50-entry stop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/archive/archive.hpp"

namespace velomink::workspace::archive::detail {

class EntryWalk {
 public:
  explicit EntryWalk(std::chrono::steady_clock::duration budget)
      : deadline_(std::chrono::steady_clock::now() + budget) {}

  [[nodiscard]] bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Offers the next stored entry. Returns false when the walk must stop (`has_more` is then
  // set); an entry whose name is refused is left out and the walk goes on.
  bool offer(std::string_view raw_name, bool is_directory, std::uint64_t size,
             std::optional<std::uint64_t> modified) {
    if (expired()) {
      list_.has_more = true;
      return false;
    }
    auto name = normalize_entry_path(raw_name);
    if (!name) return true;
    if (list_.entries.size() >= kMostEntries) {
      list_.has_more = true;
      return false;
    }
    list_.entries.push_back(protocol::ArchiveEntry{std::move(*name), is_directory, size, modified});
    return true;
  }

  // Ends the walk early after a read error past the first entry.
  void stop_with_more() { list_.has_more = true; }
  [[nodiscard]] bool empty() const { return list_.entries.empty(); }
  [[nodiscard]] EntryList take() { return std::move(list_); }

 private:
  std::chrono::steady_clock::time_point deadline_;
  EntryList list_;
};

// Little-endian integers of the archive headers.
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return le32(p) | (std::uint64_t{le32(p + 4)} << 32);
}

// Full-length positional reads that retry on EINTR; false on error or a short file.
bool read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// The names of a 7z archive's file records in stored order, decoded from their UTF-16 by our
// own rule (each unpaired surrogate becomes one U+FFFD), so that no name depends on the process
// locale or is lost to a conversion libarchive refuses. Each name is followed by a zero byte.
class SevenZipNames {
 public:
  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] std::size_t bytes() const { return joined_.size(); }
  // The name being decoded is appended to `text()` and closed by `end_name()`.
  std::string& text() { return joined_; }
  void end_name() {
    joined_.push_back('\0');
    ++count_;
  }

  // The names one after another, in stored order; none once all have been taken.
  std::optional<std::string_view> next() {
    if (at_ >= joined_.size()) return std::nullopt;
    const std::size_t end = joined_.find('\0', at_);
    const std::string_view name(joined_.data() + at_, end - at_);
    at_ = end + 1;
    return name;
  }

 private:
  std::string joined_;
  std::uint64_t count_ = 0;
  std::size_t at_ = 0;
};

// What the look at a 7z header before libarchive reads it found.
struct SevenZipHeaderLook {
  // Whether libarchive may read the header: it is at most `header_cap` bytes (unpacked, for a
  // compressed one) and the tables libarchive would build from the counts it declares, with the
  // names kept here, cost at most `record_budget` bytes.
  bool fits = false;
  // The records' names, when the header stores one for every record.
  std::optional<SevenZipNames> names;
};

// Read from the signature header and the header up to the names of its file records.
SevenZipHeaderLook look_at_seven_zip_header(int fd, std::uint64_t size, std::uint64_t header_cap,
                                            std::uint64_t record_budget);

// Listers of the formats that are read by our own code; the file's size is `size`.
WsResult<EntryList> list_zip(int fd, std::uint64_t size,
                             std::chrono::steady_clock::duration budget);
WsResult<EntryList> list_7z(int fd, std::uint64_t size, std::chrono::steady_clock::duration budget);
// The one entry of a single gzip file: the name stored in its header when usable, else
// `file_name` less its last extension. Only the header and the last four bytes are read.
WsResult<EntryList> list_single_gzip(int fd, std::uint64_t size, std::string_view file_name);

}  // namespace velomink::workspace::archive::detail
