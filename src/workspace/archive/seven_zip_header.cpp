// The look at a 7z archive's header that comes before libarchive reads it. libarchive builds its
// per-entry, per-folder and per-stream tables from the counts the header declares, before it
// reads the records those counts announce, and touches every element it allocates; a header of a
// few megabytes can so declare tens of millions of empty entries and cost gigabytes and many
// seconds. This scan follows the same grammar up to the declared file count (decoding a
// compressed header with liblzma, as far as needed), adds up what the reader's tables would cost,
// and refuses the archive before libarchive sees it when that exceeds the bound. Past the file
// count it reads on only as far as the records' names, which it decodes itself: libarchive
// converts them from UTF-16 to the locale's multibyte text and gives none at all for a name that
// does not convert (any non-ASCII name in the C locale, a lone surrogate in any locale).

#include <lzma.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/utf8.hpp"
#include "workspace/archive/walk.hpp"

namespace velomink::workspace::archive::detail {

namespace {

// What libarchive keeps per declared record, rounded up to cover its allocator's overhead: an
// entry record with its flag vectors, a folder with its coder and stream tables, one in or out
// stream of a coder (bind pair, packed-stream index, unpack size), a pack stream (size, position,
// digest) and a sub-stream (size, digest, the digests read for it).
constexpr std::uint64_t kFileCost = 96;
constexpr std::uint64_t kFolderCost = 256;
constexpr std::uint64_t kCoderStreamCost = 24;
constexpr std::uint64_t kPackStreamCost = 24;
constexpr std::uint64_t kSubStreamCost = 24;
// Counts libarchive itself refuses above.
constexpr std::uint64_t kLibarchiveMostRecords = 100'000'000;

enum : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kName = 0x11,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEncodedHeader = 0x17,
};

// A forward-only byte stream over the header, refilled in chunks; any read past its end or any
// refill failure clears `ok` and yields zeros, so the grammar below needs no check per byte.
class HeaderBytes {
 public:
  // `refill` writes up to the given count and returns how many it wrote, 0 at the end, -1 on error.
  explicit HeaderBytes(std::function<ssize_t(std::uint8_t*, std::size_t)> refill)
      : refill_(std::move(refill)) {}

  bool ok = true;

  std::uint8_t byte() {
    if (pos_ == len_ && !fill()) return 0;
    return buf_[pos_++];
  }

  // 7z's variable-length number: the first byte's leading one bits count the bytes that follow.
  std::uint64_t number() {
    const std::uint8_t first = byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value + (std::uint64_t{first & (mask - 1u)} << (8 * i));
      value |= std::uint64_t{byte()} << (8 * i);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return value;
  }

  void skip(std::uint64_t n) {
    while (n > 0 && ok) {
      if (pos_ == len_ && !fill()) return;
      const std::uint64_t take = std::min<std::uint64_t>(n, len_ - pos_);
      pos_ += static_cast<std::size_t>(take);
      n -= take;
    }
  }

  void bytes(std::vector<std::uint8_t>& out, std::size_t n) {
    out.clear();
    for (std::size_t i = 0; i < n && ok; ++i) out.push_back(byte());
  }

 private:
  bool fill() {
    if (!ok) return false;
    const ssize_t r = refill_(buf_.data(), buf_.size());
    if (r <= 0) {
      ok = false;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(r);
    return true;
  }

  std::function<ssize_t(std::uint8_t*, std::size_t)> refill_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Coder {
  std::vector<std::uint8_t> id;
  std::uint64_t ins = 1;
  std::uint64_t outs = 1;
  std::vector<std::uint8_t> props;
};

// What the scan keeps of a folder: its shape for the counts that follow it, and for the first
// folder (the one a compressed header is decoded from) its coders and links.
struct Folder {
  std::uint64_t outs = 0;
  std::uint64_t packed = 0;
  bool crc_defined = false;
  std::uint64_t unpack_streams = 1;
};

struct FirstFolder {
  std::vector<Coder> coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;  // (in index, out index)
  std::vector<std::uint64_t> packed_streams;
  std::vector<std::uint64_t> unpack_sizes;
};

struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::uint64_t pack_streams = 0;
  std::uint64_t first_pack_size = 0;
  std::vector<Folder> folders;
  FirstFolder first;
  std::uint64_t unpack_total = 0;  // every coder output size, added up (capped)
};

class Scan {
 public:
  explicit Scan(std::uint64_t budget) : budget_(budget) {}

  void set_header_offset(std::uint64_t offset) { header_offset_ = offset; }

  [[nodiscard]] bool failed() const { return failed_; }
  std::optional<SevenZipNames>& names() { return names_; }

  // Adds `count` records of `cost` bytes each; false (and the scan fails) beyond the budget.
  bool charge(std::uint64_t count, std::uint64_t cost) {
    if (count > kLibarchiveMostRecords || count > (budget_ - spent_) / cost) return fail();
    spent_ += count * cost;
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  bool digests(HeaderBytes& b, std::uint64_t n, std::vector<Folder>* mark) {
    if (n == 0) return fail();
    const std::uint8_t all = b.byte();
    std::uint64_t defined = 0;
    if (all == 0) {
      std::uint8_t bits = 0;
      for (std::uint64_t i = 0; i < n && b.ok; ++i) {
        if (i % 8 == 0) bits = b.byte();
        const bool d = (bits & (0x80u >> (i % 8))) != 0;
        if (mark) (*mark)[i].crc_defined = d;
        defined += d ? 1 : 0;
      }
    } else {
      defined = n;
      if (mark)
        for (auto& f : *mark) f.crc_defined = true;
    }
    b.skip(defined * 4);
    return b.ok;
  }

  bool pack_info(HeaderBytes& b, StreamsInfo& si) {
    si.pack_pos = b.number();
    si.pack_streams = b.number();
    if (!b.ok || si.pack_streams == 0) return fail();
    if (!charge(si.pack_streams, kPackStreamCost)) return false;
    // Without sizes libarchive refuses the streams record.
    if (b.byte() != kSize) return fail();
    std::uint64_t pos = si.pack_pos;
    for (std::uint64_t i = 0; i < si.pack_streams && b.ok; ++i) {
      const std::uint64_t s = b.number();
      if (i == 0) si.first_pack_size = s;
      if (s > header_offset_ || pos > header_offset_ - s) return fail();
      pos += s;
    }
    std::uint8_t t = b.byte();
    if (t == kEnd) return b.ok;
    if (t != kCrc || !digests(b, si.pack_streams, nullptr)) return fail();
    return b.byte() == kEnd && b.ok;
  }

  bool folder(HeaderBytes& b, Folder& f, FirstFolder* keep) {
    const std::uint64_t coders = b.number();
    if (!b.ok || coders > 4) return fail();
    std::uint64_t ins = 0;
    std::uint64_t outs = 0;
    for (std::uint64_t c = 0; c < coders && b.ok; ++c) {
      const std::uint8_t flag = b.byte();
      if (flag & 0x80) return fail();
      Coder coder;
      b.bytes(coder.id, flag & 0x0F);
      if (flag & 0x10) {
        coder.ins = b.number();
        coder.outs = b.number();
        if (coder.ins > kLibarchiveMostRecords || coder.outs > kLibarchiveMostRecords)
          return fail();
      }
      if (flag & 0x20) {
        const std::uint64_t n = b.number();
        if (keep && n <= 64) {
          b.bytes(coder.props, static_cast<std::size_t>(n));
        } else {
          b.skip(n);
        }
      }
      ins += coder.ins;
      outs += coder.outs;
      if (keep) keep->coders.push_back(std::move(coder));
    }
    if (!b.ok || outs == 0 || ins + 1 < outs) return fail();
    if (!charge(ins + outs, kCoderStreamCost)) return false;
    const std::uint64_t binds = outs - 1;
    for (std::uint64_t i = 0; i < binds && b.ok; ++i) {
      const std::uint64_t in = b.number();
      const std::uint64_t out = b.number();
      if (in > kLibarchiveMostRecords || out > kLibarchiveMostRecords) return fail();
      if (keep) keep->binds.emplace_back(in, out);
    }
    const std::uint64_t packed = ins - binds;
    if (packed == 1) {
      if (keep) {
        std::uint64_t i = 0;
        for (; i < ins; ++i) {
          const bool bound = std::any_of(keep->binds.begin(), keep->binds.end(),
                                         [&](const auto& p) { return p.first == i; });
          if (!bound) break;
        }
        if (i == ins) return fail();
        keep->packed_streams.push_back(i);
      }
    } else {
      for (std::uint64_t i = 0; i < packed && b.ok; ++i) {
        const std::uint64_t s = b.number();
        if (s > kLibarchiveMostRecords) return fail();
        if (keep) keep->packed_streams.push_back(s);
      }
    }
    f.outs = outs;
    f.packed = packed;
    return b.ok;
  }

  bool coders_info(HeaderBytes& b, StreamsInfo& si) {
    if (b.byte() != kFolder) return fail();
    const std::uint64_t n = b.number();
    if (!b.ok || !charge(n, kFolderCost)) return fail();
    const std::uint8_t external = b.byte();
    if (external == 0) {
      si.folders.resize(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i)
        if (!folder(b, si.folders[i], i == 0 ? &si.first : nullptr)) return fail();
    } else if (external == 1) {
      b.number();
      if (n > 0) return fail();
    } else {
      return fail();
    }
    if (b.byte() != kCodersUnPackSize) return fail();
    for (std::size_t i = 0; i < si.folders.size() && b.ok; ++i) {
      for (std::uint64_t o = 0; o < si.folders[i].outs && b.ok; ++o) {
        const std::uint64_t v = b.number();
        if (i == 0) si.first.unpack_sizes.push_back(v);
        si.unpack_total =
            v > ~std::uint64_t{0} - si.unpack_total ? ~std::uint64_t{0} : si.unpack_total + v;
      }
    }
    std::uint8_t t = b.byte();
    if (t == kEnd) return b.ok;
    if (t != kCrc || !digests(b, si.folders.size(), &si.folders)) return fail();
    return b.byte() == kEnd && b.ok;
  }

  bool sub_streams(HeaderBytes& b, StreamsInfo& si) {
    std::uint8_t t = b.byte();
    std::uint64_t total = si.folders.size();
    if (t == kNumUnPackStream) {
      total = 0;
      for (auto& f : si.folders) {
        f.unpack_streams = b.number();
        if (f.unpack_streams > kLibarchiveMostRecords) return fail();
        total += f.unpack_streams;
      }
      t = b.byte();
    }
    if (!b.ok || !charge(total, kSubStreamCost)) return fail();
    if (t == kSize) {
      for (const auto& f : si.folders)
        for (std::uint64_t s = 1; s < f.unpack_streams && b.ok; ++s) b.number();
      t = b.byte();
    }
    std::uint64_t with_digests = 0;
    for (const auto& f : si.folders)
      if (f.unpack_streams != 1 || !f.crc_defined) with_digests += f.unpack_streams;
    if (t == kCrc) {
      if (!digests(b, with_digests, nullptr)) return fail();
      t = b.byte();
    }
    return t == kEnd && b.ok ? true : fail();
  }

  bool streams_info(HeaderBytes& b, StreamsInfo& si) {
    std::uint8_t t = b.byte();
    if (t == kPackInfo) {
      if (!pack_info(b, si)) return fail();
      t = b.byte();
    }
    if (t == kUnPackInfo) {
      if (!coders_info(b, si)) return fail();
      std::uint64_t index = 0;
      for (const auto& f : si.folders) {
        index += f.packed;
        if (index > si.pack_streams) return fail();
      }
      t = b.byte();
    }
    if (t == kSubStreamsInfo) {
      if (!sub_streams(b, si)) return fail();
      t = b.byte();
    }
    return t == kEnd && b.ok ? true : fail();
  }

  // The main header from just after its kHeader byte up to the declared file count.
  bool header(HeaderBytes& b) {
    std::uint8_t t = b.byte();
    if (t == kArchiveProperties) {
      // libarchive reads a property's type and size only; so does this scan.
      while (b.ok && b.byte() != 0) b.number();
      t = b.byte();
    }
    if (t == kMainStreamsInfo) {
      StreamsInfo main;
      if (!streams_info(b, main)) return fail();
      t = b.byte();
    }
    if (!b.ok) return fail();
    if (t == kEnd) return true;
    if (t != kFilesInfo) return fail();
    const std::uint64_t files = b.number();
    if (!b.ok || !charge(files, kFileCost)) return false;
    return read_names(b, files);
  }

  // The file records' properties up to their names. A header damaged here is left for libarchive
  // to judge (no names are kept); only names beyond the budget refuse the archive.
  bool read_names(HeaderBytes& b, std::uint64_t files) {
    for (;;) {
      const std::uint64_t type = b.number();
      if (!b.ok || type == kEnd) return true;
      const std::uint64_t size = b.number();
      if (!b.ok) return true;
      if (type != kName) {
        b.skip(size);
        continue;
      }
      // A first byte other than 0 says the names are stored elsewhere; they are not read here.
      if (size == 0 || b.byte() != 0 || (size - 1) % 2 != 0) return true;
      return decode_names(b, (size - 1) / 2, files);
    }
  }

  // `units` UTF-16LE code units, each name ended by a zero unit. Every unpaired surrogate
  // becomes one U+FFFD. Kept only when there is exactly one name per record.
  bool decode_names(HeaderBytes& b, std::uint64_t units, std::uint64_t files) {
    constexpr std::size_t kChargeStep = 64 * 1024;
    SevenZipNames names;
    std::string& out = names.text();
    std::size_t charged = 0;
    char32_t high = 0;  // a high surrogate waiting for its low half
    for (std::uint64_t i = 0; i < units && b.ok; ++i) {
      const std::uint8_t lo = b.byte();
      const std::uint8_t hi = b.byte();
      const char32_t u = static_cast<char32_t>(lo | (hi << 8));
      if (high != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          base::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
          high = 0;
          continue;
        }
        base::append_utf8(out, base::kReplacementCharacter);
        high = 0;
      }
      if (u == 0) {
        names.end_name();
        if (names.count() > files) return true;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        base::append_utf8(out, base::kReplacementCharacter);
      } else {
        base::append_utf8(out, u);
      }
      if (out.size() - charged >= kChargeStep) {
        if (!charge(out.size() - charged, 1)) return false;
        charged = out.size();
      }
    }
    if (!charge(out.size() - charged, 1)) return false;
    if (b.ok && high == 0 && names.count() == files) names_ = std::move(names);
    return true;
  }

 private:
  std::uint64_t header_offset_ = 0;
  std::uint64_t budget_;
  std::uint64_t spent_ = 0;
  bool failed_ = false;
  std::optional<SevenZipNames> names_;
};

// A reader of `len` bytes of the file from `offset`.
std::function<ssize_t(std::uint8_t*, std::size_t)> file_range(int fd, std::uint64_t offset,
                                                              std::uint64_t len) {
  return [fd, offset, len, done = std::uint64_t{0}](std::uint8_t* out,
                                                    std::size_t cap) mutable -> ssize_t {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, len - done));
    if (want == 0) return 0;
    if (!read_exact_at(fd, offset + done, out, want)) return -1;
    done += want;
    return static_cast<ssize_t>(want);
  };
}

std::uint64_t codec_id(const std::vector<std::uint8_t>& id) {
  std::uint64_t v = 0;
  for (const std::uint8_t c : id) v = (v << 8) | c;
  return v;
}

// The liblzma filter of a 7z coder id; 0 for the copy coder, none for a coder liblzma cannot run.
std::optional<lzma_vli> lzma_filter_for(const std::vector<std::uint8_t>& id) {
  if (id.size() > 8) return std::nullopt;
  switch (codec_id(id)) {
    case 0x00:
      return lzma_vli{0};
    case 0x030101:
      return LZMA_FILTER_LZMA1;
    case 0x21:
      return LZMA_FILTER_LZMA2;
    case 0x03:
      return LZMA_FILTER_DELTA;
    case 0x03030103:
      return LZMA_FILTER_X86;
    case 0x03030205:
      return LZMA_FILTER_POWERPC;
    case 0x03030401:
      return LZMA_FILTER_IA64;
    case 0x03030501:
      return LZMA_FILTER_ARM;
    case 0x03030701:
      return LZMA_FILTER_ARMTHUMB;
    case 0x03030805:
      return LZMA_FILTER_SPARC;
    default:
      return std::nullopt;
  }
}

// The decoder of a compressed header: the first folder's coders, chained from its unbound output
// back to its one packed stream, run by liblzma over that stream's bytes.
class HeaderDecoder {
 public:
  ~HeaderDecoder() {
    if (ready_) lzma_end(&z_);
    for (auto& f : filters_) std::free(f.options);
  }

  bool init(int fd, std::uint64_t pack_offset, std::uint64_t pack_size, const FirstFolder& f,
            std::uint64_t out_size) {
    out_left_ = out_size;
    input_ = file_range(fd, pack_offset, pack_size);
    for (const auto& c : f.coders)
      if (c.ins != 1 || c.outs != 1) return false;
    if (f.packed_streams.size() != 1) return false;
    // The unbound output, the highest-numbered one, as libarchive takes it.
    std::optional<std::uint64_t> at;
    for (std::uint64_t o = f.coders.size(); o-- > 0;) {
      const bool bound =
          std::any_of(f.binds.begin(), f.binds.end(), [&](const auto& p) { return p.second == o; });
      if (!bound) {
        at = o;
        break;
      }
    }
    if (!at) return false;
    std::vector<std::uint64_t> chain;
    for (;;) {
      if (chain.size() >= f.coders.size()) return false;  // a loop
      chain.push_back(*at);
      const auto link = std::find_if(f.binds.begin(), f.binds.end(),
                                     [&](const auto& p) { return p.first == *at; });
      if (link == f.binds.end()) break;
      at = link->second;
      if (*at >= f.coders.size()) return false;
    }
    if (chain.back() != f.packed_streams[0]) return false;
    for (const std::uint64_t c : chain) {
      const Coder& coder = f.coders[static_cast<std::size_t>(c)];
      const auto id = lzma_filter_for(coder.id);
      if (!id) return false;
      if (*id == 0) continue;
      lzma_filter filter{*id, nullptr};
      if (lzma_properties_decode(&filter, nullptr, coder.props.data(), coder.props.size()) !=
          LZMA_OK)
        return false;
      if (*id == LZMA_FILTER_LZMA1 || *id == LZMA_FILTER_LZMA2) {
        // The dictionary never needs to be larger than what it decodes; a hostile one may ask
        // for gigabytes.
        auto* opt = static_cast<lzma_options_lzma*>(filter.options);
        opt->dict_size = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(out_size, LZMA_DICT_SIZE_MIN, opt->dict_size));
      }
      filters_.push_back(filter);
    }
    if (filters_.empty()) return true;  // copy only
    filters_.push_back(lzma_filter{LZMA_VLI_UNKNOWN, nullptr});
    if (lzma_raw_decoder(&z_, filters_.data()) != LZMA_OK) return false;
    ready_ = true;
    return true;
  }

  ssize_t read(std::uint8_t* out, std::size_t cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, out_left_));
    if (want == 0) return 0;
    if (!ready_) {
      const ssize_t r = input_(out, want);
      if (r > 0) out_left_ -= static_cast<std::uint64_t>(r);
      return r;
    }
    z_.next_out = out;
    z_.avail_out = want;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && !in_done_) {
        const ssize_t r = input_(in_.data(), in_.size());
        if (r < 0) return -1;
        if (r == 0) in_done_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<std::size_t>(std::max<ssize_t>(r, 0));
      }
      const lzma_ret rc = lzma_code(&z_, in_done_ ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) break;
      if (rc != LZMA_OK) return -1;
      if (in_done_ && z_.avail_out == want) return -1;  // no progress at the input's end
    }
    const std::size_t got = want - z_.avail_out;
    out_left_ -= got;
    return static_cast<ssize_t>(got);
  }

 private:
  std::function<ssize_t(std::uint8_t*, std::size_t)> input_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(kReadBuffer);
  std::vector<lzma_filter> filters_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool ready_ = false;
  bool in_done_ = false;
  std::uint64_t out_left_ = 0;
};

bool scan_header(int fd, std::uint64_t size, std::uint64_t header_cap, Scan& scan) {
  std::uint8_t sig[32];
  if (size < sizeof sig || !read_exact_at(fd, 0, sig, sizeof sig)) return false;
  static constexpr std::uint8_t kMagic[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (std::memcmp(sig, kMagic, 6) != 0) return false;
  const std::uint64_t off = le64(sig + 12);
  const std::uint64_t len = le64(sig + 20);
  if (len == 0) return true;  // an empty archive
  if (off > size - 32 || len > size - 32 - off) return false;
  if (len > header_cap) return false;

  scan.set_header_offset(off);
  HeaderBytes next(file_range(fd, 32 + off, len));
  const std::uint8_t id = next.byte();
  if (id == kHeader) return scan.header(next);
  if (id != kEncodedHeader) return false;

  StreamsInfo encoded;
  if (!scan.streams_info(next, encoded)) return false;
  if (encoded.pack_streams == 0 || encoded.folders.empty() || encoded.first_pack_size == 0)
    return false;
  if (encoded.pack_pos > off || encoded.first_pack_size > off - encoded.pack_pos) return false;
  // The header's own bound: what its streams say they unpack to, all outputs together.
  if (encoded.unpack_total > header_cap) return false;
  const FirstFolder& f = encoded.first;
  std::uint64_t out_size = 0;
  for (std::uint64_t o = f.unpack_sizes.size(); o-- > 0;) {
    const bool bound =
        std::any_of(f.binds.begin(), f.binds.end(), [&](const auto& p) { return p.second == o; });
    if (!bound) {
      out_size = f.unpack_sizes[static_cast<std::size_t>(o)];
      break;
    }
  }
  HeaderDecoder decoder;
  if (!decoder.init(fd, 32 + encoded.pack_pos, encoded.first_pack_size, f, out_size)) return false;
  HeaderBytes plain(
      [&decoder](std::uint8_t* out, std::size_t cap) { return decoder.read(out, cap); });
  if (plain.byte() != kHeader) return false;
  return scan.header(plain);
}

}  // namespace

SevenZipHeaderLook look_at_seven_zip_header(int fd, std::uint64_t size, std::uint64_t header_cap,
                                            std::uint64_t record_budget) {
  Scan scan(record_budget);
  SevenZipHeaderLook look;
  look.fits = scan_header(fd, size, header_cap, scan);
  if (look.fits) look.names = std::move(scan.names());
  return look;
}

}  // namespace velomink::workspace::archive::detail
