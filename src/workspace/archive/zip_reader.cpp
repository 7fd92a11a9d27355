// The ZIP central directory (with ZIP64), read by our own code: only the end records, the
// central headers and one local-header signature per visited entry are read.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"
#include "workspace/archive/walk.hpp"

namespace velomink::workspace::archive::detail {

namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralSize = 46;

// Code page 437's upper half, the names of entries without the UTF-8 flag.
constexpr std::array<char16_t, 128> kCp437High{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      continue;
    }
    const char16_t u = kCp437High[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

// Version-made-by's host system (its high byte) for Unix.
constexpr std::uint8_t kHostUnix = 3;

// The name of an entry. With the UTF-8 flag the stored name is UTF-8. Without it, an Info-ZIP
// Unicode path field written for exactly this stored name (its CRC-32 says so; a tool that
// renamed the entry without knowing the field leaves a stale one) holds the UTF-8 name. Failing
// that, Unix tools store the bytes of the user's file name, which today is UTF-8: a Unix-made
// name that is valid UTF-8 is taken as such. Anything else is the format's own code page 437.
std::string entry_name(std::string_view raw, bool utf8_flag, std::uint8_t host,
                       const std::optional<std::string>& unicode_path) {
  if (utf8_flag) return base::utf8_lossy(raw);
  if (unicode_path) return base::utf8_lossy(*unicode_path);
  if (host == kHostUnix && base::is_valid_utf8(raw)) return std::string(raw);
  return cp437_to_utf8(raw);
}

// The UTF-8 name of an Info-ZIP Unicode path field (0x7075, version 1) when it was written for
// `raw`, the stored name. A copy: the field's bytes live in the directory window, which the
// next read may move.
std::optional<std::string> unicode_path_for(const std::uint8_t* field, std::size_t len,
                                            std::string_view raw) {
  if (len < 5 || field[0] != 1) return std::nullopt;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
  if (le32(field + 1) != static_cast<std::uint32_t>(crc)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(field + 5), len - 5);
}

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return std::int64_t{era} * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An MS-DOS date and time read as UTC, or none when it is no valid date and time.
std::optional<std::uint64_t> dos_time(std::uint16_t date, std::uint16_t time) {
  const unsigned day = date & 0x1F;
  const unsigned month = (date >> 5) & 0x0F;
  const int year = 1980 + (date >> 9);
  const unsigned sec = (time & 0x1F) * 2;
  const unsigned min = (time >> 5) & 0x3F;
  const unsigned hour = time >> 11;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  return static_cast<std::uint64_t>(days * 86400 + hour * 3600 + min * 60 + sec);
}

// Sequential reads of the central directory through a window, so that a listing of the first
// entries of a huge archive reads little of it.
class Window {
 public:
  Window(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), pos_(begin), end_(end) {}
  // The next `n` bytes, or null when they lie past the directory's end or cannot be read.
  const std::uint8_t* take(std::size_t n) {
    if (n > end_ - pos_) return nullptr;
    if (n > buf_.size() - at_) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
      const std::size_t have = buf_.size();
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::size_t>(n, kChunk), end_ - pos_));
      buf_.resize(want);
      if (!read_exact_at(fd_, pos_ + have, buf_.data() + have, want - have)) return nullptr;
    }
    const std::uint8_t* p = buf_.data() + at_;
    at_ += n;
    pos_ += n;
    return p;
  }
  [[nodiscard]] bool at_end() const { return pos_ == end_; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::uint64_t pos_;  // the directory offset of buf_[at_]
  std::uint64_t end_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
};

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The end of central directory record and, where its fields overflow, the ZIP64 record.
std::optional<Directory> read_end_records(int fd, std::uint64_t file_size) {
  if (file_size < kEocdSize) return std::nullopt;
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEocdSize + 0xFFFF);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
  if (!read_exact_at(fd, file_size - tail, buf.data(), buf.size())) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = buf.size() - kEocdSize + 1; i-- > 0;) {
    if (le32(&buf[i]) == kEocdSig) {
      at = i;
      break;
    }
  }
  if (!at) return std::nullopt;
  const std::uint8_t* e = &buf[*at];
  const std::uint64_t eocd_pos = file_size - tail + *at;
  const std::uint16_t disk = le16(e + 4);
  const std::uint16_t cd_disk = le16(e + 6);
  const std::uint16_t on_disk = le16(e + 8);
  Directory d{le16(e + 10), le32(e + 16), le32(e + 12)};
  const bool zip64 = disk == 0xFFFF || cd_disk == 0xFFFF || on_disk == 0xFFFF ||
                     d.entries == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF;
  std::uint64_t dir_end = eocd_pos;
  if (zip64) {
    if (eocd_pos < 20) return std::nullopt;
    std::uint8_t loc[20];
    if (!read_exact_at(fd, eocd_pos - 20, loc, sizeof loc) || le32(loc) != kZip64LocatorSig)
      return std::nullopt;
    if (le32(loc + 4) != 0 || le32(loc + 16) > 1) return std::nullopt;  // multi-disk
    const std::uint64_t rec = le64(loc + 8);
    if (rec > eocd_pos - 20 || eocd_pos - 20 - rec < 56) return std::nullopt;
    std::uint8_t z[56];
    if (!read_exact_at(fd, rec, z, sizeof z) || le32(z) != kZip64EocdSig) return std::nullopt;
    if (le32(z + 16) != 0 || le32(z + 20) != 0 || le64(z + 24) != le64(z + 32)) return std::nullopt;
    d = Directory{le64(z + 32), le64(z + 48), le64(z + 40)};
    dir_end = rec;
  } else if (disk != 0 || cd_disk != 0 || on_disk != d.entries) {
    return std::nullopt;  // multi-disk archives are refused
  }
  // The directory must lie inside the file before the end records, and each of its headers
  // takes at least 46 bytes, which bounds any entry count the records claim.
  if (d.offset > dir_end || d.size > dir_end - d.offset) return std::nullopt;
  if (d.entries > d.size / kCentralSize) return std::nullopt;
  return d;
}

}  // namespace

WsResult<EntryList> list_zip(int fd, std::uint64_t size,
                             std::chrono::steady_clock::duration budget) {
  const auto dir = read_end_records(fd, size);
  if (!dir) return ws_fail(unreadable_archive());
  Window w(fd, dir->offset, dir->offset + dir->size);
  EntryWalk walk(budget);
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (walk.expired()) {
      walk.stop_with_more();
      break;
    }
    const std::uint8_t* h = w.take(kCentralSize);
    if (!h || le32(h) != kCentralSig) return ws_fail(unreadable_archive());
    const auto host = static_cast<std::uint8_t>(le16(h + 4) >> 8);
    const std::uint16_t flags = le16(h + 8);
    const std::uint16_t time = le16(h + 12);
    const std::uint16_t date = le16(h + 14);
    std::uint64_t csize = le32(h + 20);
    std::uint64_t usize = le32(h + 24);
    const std::uint16_t name_len = le16(h + 28);
    const std::uint16_t extra_len = le16(h + 30);
    const std::uint16_t comment_len = le16(h + 32);
    std::uint64_t offset = le32(h + 42);
    const std::uint16_t disk_start = le16(h + 34);
    const std::uint8_t* np = w.take(name_len);
    if (!np) return ws_fail(unreadable_archive());
    const std::string raw(reinterpret_cast<const char*>(np), name_len);
    const std::uint8_t* xp = w.take(extra_len);
    if (!xp) return ws_fail(unreadable_archive());
    // ZIP64 extended information (the overflowing fields in their fixed order) and the
    // Unicode path.
    std::optional<std::string> unicode_path;
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const std::uint16_t id = le16(xp + x);
      const std::uint16_t len = le16(xp + x + 2);
      if (x + 4 + len > extra_len) return ws_fail(unreadable_archive());
      if (id == 0x7075 && !unicode_path) unicode_path = unicode_path_for(xp + x + 4, len, raw);
      if (id == 0x0001) {
        const std::uint8_t* f = xp + x + 4;
        std::size_t left = len;
        const auto next = [&](std::uint64_t& v) {
          if (left < 8) return false;
          v = le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (usize == 0xFFFFFFFF && !next(usize)) return ws_fail(unreadable_archive());
        if (csize == 0xFFFFFFFF && !next(csize)) return ws_fail(unreadable_archive());
        if (offset == 0xFFFFFFFF && !next(offset)) return ws_fail(unreadable_archive());
      }
      x += 4 + len;
    }
    if (!w.take(comment_len)) return ws_fail(unreadable_archive());
    if (disk_start != 0 && disk_start != 0xFFFF) return ws_fail(unreadable_archive());
    // The local header must be there with its signature, inside the file.
    std::uint8_t local[30];
    if (offset > size || size - offset < sizeof local ||
        !read_exact_at(fd, offset, local, sizeof local) || le32(local) != kLocalSig)
      return ws_fail(unreadable_archive());
    (void)csize;
    const std::string name = entry_name(raw, (flags & 0x0800) != 0, host, unicode_path);
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (!walk.offer(name, is_dir, usize, dos_time(date, time))) break;
  }
  return walk.take();
}

}  // namespace velomink::workspace::archive::detail
