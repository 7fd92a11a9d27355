// Tar, tar over gzip and 7z listings through libarchive. Every byte reaches libarchive through
// our own callbacks over the verified descriptor, which also bound what is decompressed.
//
// libarchive converts entry names to the multibyte text of the current locale, which the
// program never sets (so it is "C", where no non-ASCII name converts). The walk therefore runs
// with a UTF-8 character type for its own thread only, so that pax tar names (UTF-8) arrive as
// UTF-8 whatever the process locale; 7z names, stored as UTF-16, are decoded by our own header
// scan instead, since libarchive drops a name it cannot convert.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/utf8.hpp"
#include "workspace/archive/walk.hpp"

namespace velomink::workspace::archive {

namespace {

using Clock = std::chrono::steady_clock;

// The source libarchive reads: the file through an 8 KiB buffer, optionally inflated as gzip
// up to a byte cap, and optionally cut off once a deadline has passed.
struct Source {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  bool gzip = false;
  bool can_skip = false;
  std::uint64_t out_cap = 0;  // inflated bytes handed out at most (gzip only)
  std::uint64_t out_total = 0;
  std::optional<Clock::time_point> deadline;
  std::vector<unsigned char> in = std::vector<unsigned char>(kReadBuffer);
  std::vector<unsigned char> out = std::vector<unsigned char>(kReadBuffer);
  z_stream z{};
  bool z_ready = false;
  bool z_done = false;
  // The inflated stream around what libarchive has just read, so that a header it consumed can
  // be read again: the last block handed out, where it starts in the stream, and the end of the
  // stream before it (a header may straddle two blocks).
  std::uint64_t block_start = 0;
  std::size_t block_len = 0;
  std::vector<unsigned char> before_block;

  ~Source() {
    if (z_ready) inflateEnd(&z);
  }

  // Raw bytes of the file at `pos`; 0 at its end, -1 on error.
  ssize_t read_raw(unsigned char* buf, std::size_t cap) {
    for (;;) {
      const ssize_t r = ::pread(fd, buf, cap, static_cast<off_t>(pos));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) pos += static_cast<std::uint64_t>(r);
      return r;
    }
  }

  ssize_t read(const void** block) {
    if (deadline && Clock::now() >= *deadline) return -1;
    if (!gzip) {
      const ssize_t r = read_raw(in.data(), in.size());
      *block = in.data();
      return r;
    }
    if (!z_ready) {
      if (inflateInit2(&z, 15 + 16) != Z_OK) return -1;
      z_ready = true;
    }
    if (z_done || out_total >= out_cap) return 0;  // beyond the cap the stream simply ends
    keep_block_tail();
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), out_cap - out_total));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(room);
    while (z.avail_out == room) {
      if (z.avail_in == 0) {
        const ssize_t r = read_raw(in.data(), in.size());
        if (r < 0) return -1;
        if (r == 0) {
          if (z.total_in == 0) return -1;  // empty input is no gzip stream
          z_done = true;
          break;
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(r);
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Concatenated members continue the stream; trailing zeros or garbage end it.
        if (z.avail_in == 0 || z.next_in[0] != 0x1F) {
          z_done = true;
          break;
        }
        if (inflateReset(&z) != Z_OK) return -1;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
      if (rc == Z_BUF_ERROR && z.avail_in != 0) return -1;
    }
    const std::size_t got = room - z.avail_out;
    block_start = out_total;
    block_len = got;
    out_total += got;
    *block = out.data();
    return static_cast<ssize_t>(got);
  }

  // Before `out` is refilled: the last header's worth of the stream so far.
  void keep_block_tail() {
    const std::size_t take = std::min(block_len, kTarBlock);
    if (take == kTarBlock) before_block.clear();
    before_block.insert(before_block.end(),
                        out.begin() + static_cast<std::ptrdiff_t>(block_len - take),
                        out.begin() + static_cast<std::ptrdiff_t>(block_len));
    if (before_block.size() > kTarBlock)
      before_block.erase(before_block.begin(),
                         before_block.end() - static_cast<std::ptrdiff_t>(kTarBlock));
  }

  // The tar block that ends at `end` in the (inflated) stream, when it can still be had.
  bool tar_block_before(std::uint64_t end, unsigned char* dst) {
    if (end < kTarBlock) return false;
    const std::uint64_t at = end - kTarBlock;
    if (!gzip) return detail::read_exact_at(fd, at, dst, kTarBlock);
    const std::uint64_t have_from =
        block_start - std::min<std::uint64_t>(block_start, before_block.size());
    if (at < have_from || end > block_start + block_len) return false;
    for (std::uint64_t i = at; i < end; ++i)
      *dst++ = i < block_start ? before_block[before_block.size() - (block_start - i)]
                               : out[i - block_start];
    return true;
  }

  static constexpr std::size_t kTarBlock = 512;
};

// An octal field of a tar header: leading spaces or zero bytes, then digits up to the first
// other byte. None when there are no digits.
std::optional<std::uint64_t> tar_octal(const unsigned char* f, std::size_t len) {
  std::size_t i = 0;
  while (i < len && (f[i] == ' ' || f[i] == '\0')) ++i;
  if (i == len || f[i] < '0' || f[i] > '7') return std::nullopt;
  std::uint64_t v = 0;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = (v << 3) | static_cast<unsigned>(f[i] - '0');
  }
  return v;
}

// The 12-byte size field: octal, or base-256 when its first byte has the high bit set. None
// for a negative or unreadable one.
std::optional<std::uint64_t> tar_size_field(const unsigned char* f) {
  constexpr std::size_t kLen = 12;
  if (!(f[0] & 0x80)) return tar_octal(f, kLen);
  if (f[0] & 0x40) return std::nullopt;  // negative
  std::uint64_t v = f[0] & 0x3F;
  for (std::size_t i = 1; i < kLen; ++i) {
    if (v >> 56) return std::nullopt;
    v = (v << 8) | f[i];
  }
  return v;
}

// libarchive reports a directory entry's size as 0, since no data follows it; the header's own
// size field is what `tar -tv` shows. It is read from the header block that ends where
// libarchive has consumed the stream, when that block is the directory's header: its checksum
// holds and its type is '5'.
std::optional<std::uint64_t> directory_header_size(Source& src, std::uint64_t consumed) {
  unsigned char h[Source::kTarBlock];
  if (!src.tar_block_before(consumed, h) || h[156] != '5') return std::nullopt;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  if (tar_octal(h + 148, 8) != sum) return std::nullopt;
  return tar_size_field(h + 124);
}

la_ssize_t read_cb(struct archive*, void* data, const void** block) {
  return static_cast<Source*>(data)->read(block);
}

la_int64_t skip_cb(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<Source*>(data);
  if (!s->can_skip || request <= 0) return 0;
  const std::uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
  const std::uint64_t n = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request));
  s->pos += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t seek_cb(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(data);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(s->pos);
  if (whence == SEEK_END) base = static_cast<std::int64_t>(s->size);
  const std::int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->pos = static_cast<std::uint64_t>(to);
  return to;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

std::optional<std::uint64_t> entry_mtime(struct archive_entry* e) {
  if (!archive_entry_mtime_is_set(e)) return std::nullopt;
  const auto t = archive_entry_mtime(e);
  if (t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

std::uint64_t entry_size(struct archive_entry* e) {
  if (!archive_entry_size_is_set(e)) return 0;
  const auto s = archive_entry_size(e);
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

enum class Kind { Tar, SevenZip };

// A UTF-8 character type for the calling thread for one scope; the process locale, and every
// other thread's, are left as they are. Without a C.UTF-8 locale on the system nothing changes.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8ThreadLocale() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Walks the entries that libarchive reports. A read error before the first listed entry fails
// the listing; after it, the entries so far are kept with `has_more` set.
// For 7z, `names` holds the records' names in stored order when the header scan read them.
WsResult<EntryList> walk(Source& src, Kind kind, Clock::duration budget,
                         std::optional<detail::SevenZipNames> names = std::nullopt) {
  // Before the archive object exists: libarchive looks up the locale's character set once per
  // archive.
  const Utf8ThreadLocale utf8;
  ArchivePtr a(archive_read_new());
  if (!a) return ws_fail(unreadable_archive());
  if (kind == Kind::Tar) {
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_7zip(a.get());
    archive_read_set_seek_callback(a.get(), seek_cb);
  }
  archive_read_set_read_callback(a.get(), read_cb);
  archive_read_set_skip_callback(a.get(), skip_cb);
  archive_read_set_callback_data(a.get(), &src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return ws_fail(unreadable_archive());

  std::optional<detail::EntryWalk> w;
  if (kind == Kind::Tar) w.emplace(budget);
  bool first = true;
  for (;;) {
    if (w && w->expired()) {
      w->stop_with_more();
      break;
    }
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      if (!w) w.emplace(budget);
      break;
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (!w || w->empty()) return ws_fail(unreadable_archive());
      w->stop_with_more();
      break;
    }
    if (first && kind == Kind::SevenZip) {
      // The archive header is read now; the walk's budget starts here, and a data skip of a
      // solid block that outruns it is cut off by the source.
      w.emplace(budget);
      src.deadline = w->deadline();
    }
    first = false;
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
    std::optional<std::string_view> own = names ? names->next() : std::nullopt;
    std::string decoded;
    if (own) {
      decoded = std::string(*own);
    } else {
      const char* name = kind == Kind::SevenZip ? archive_entry_pathname_utf8(e) : nullptr;
      if (!name) name = archive_entry_pathname(e);
      decoded = name ? base::utf8_lossy(name) : std::string();
      // libarchive ends 7z directory names with '/'; the archive's own record has none.
      if (kind == Kind::SevenZip && is_dir && decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    }
    std::uint64_t size = entry_size(e);
    if (kind == Kind::Tar && is_dir && size == 0)
      size =
          directory_header_size(src, static_cast<std::uint64_t>(archive_filter_bytes(a.get(), 0)))
              .value_or(0);
    if (!w->offer(decoded, is_dir, size, entry_mtime(e))) break;
  }
  return w->take();
}

}  // namespace

WsResult<EntryList> list_tar_entries(int fd, bool gzip, Clock::duration budget) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ws_fail(WorkspaceServiceError::io(errno));
  Source src;
  src.fd = fd;
  src.size = static_cast<std::uint64_t>(st.st_size);
  src.gzip = gzip;
  src.can_skip = !gzip;
  src.out_cap = kMostTarGzBytes;
  return walk(src, Kind::Tar, budget);
}

namespace detail {

WsResult<EntryList> list_7z(int fd, std::uint64_t size, Clock::duration budget) {
  auto look = look_at_seven_zip_header(fd, size, kMost7zHeaderBytes, kMost7zRecordBytes);
  if (!look.fits) return ws_fail(unreadable_archive());
  Source src;
  src.fd = fd;
  src.size = size;
  src.can_skip = true;
  return walk(src, Kind::SevenZip, budget, std::move(look.names));
}

}  // namespace detail

}  // namespace velomink::workspace::archive
