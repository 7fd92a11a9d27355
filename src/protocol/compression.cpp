#include "protocol/compression.hpp"

#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace velomink::protocol::compression {
namespace {

// zlib counts in 32 bits; longer inputs and outputs are fed in steps of this size.
constexpr std::size_t kStep = std::size_t{1} << 30;

// One raw-DEFLATE compressor (libdeflate: faster than zlib at the same level, and its streams
// inflate with zlib) and one zlib decoder per thread, reused: setting either up allocates
// several hundred KiB, which would otherwise be paid for every message. Each belongs to its
// thread, so no call ever shares one.
struct Deflater {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kCompressionLevel);
  Deflater() = default;
  ~Deflater() {
    if (c != nullptr) libdeflate_free_compressor(c);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Compresses `in` as one complete raw-DEFLATE stream into `out`. Returns the stream's length, or
// nothing when the stream does not fit in `out` or the compressor is missing.
std::optional<std::size_t> deflate_into(std::span<const std::uint8_t> in,
                                        std::span<std::uint8_t> out) {
  thread_local Deflater d;
  if (d.c == nullptr) return std::nullopt;
  const std::size_t n =
      libdeflate_deflate_compress(d.c, in.data(), in.size(), out.data(), out.size());
  if (n == 0) return std::nullopt;  // the stream would not be shorter
  return n;
}

base::Result<Payload> inflate_body(std::span<const std::uint8_t> body) {
  thread_local Inflater d;
  if (!d.ok || inflateReset(&d.z) != Z_OK) {
    return base::fail(std::string("invalid DEFLATE payload: ") + zError(Z_MEM_ERROR));
  }
  z_stream& z = d.z;
  // One byte of room beyond the cap, so that an oversized stream shows itself by reaching it.
  constexpr std::size_t kLimit = kMaxInflatedSize + 1;
  std::vector<std::uint8_t> out(std::clamp<std::size_t>(body.size(), 4096, kMaxInflatedSize));
  std::size_t in_off = 0;
  std::size_t total = 0;
  for (;;) {
    if (total == out.size()) out.resize(std::min(out.size() * 2, kLimit));
    const auto in_step = static_cast<uInt>(std::min(body.size() - in_off, kStep));
    const auto out_step = static_cast<uInt>(std::min(out.size() - total, kStep));
    z.next_in = body.data() + in_off;
    z.avail_in = in_step;
    z.next_out = out.data() + total;
    z.avail_out = out_step;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t consumed = in_step - z.avail_in;
    const std::size_t produced = out_step - z.avail_out;
    in_off += consumed;
    total += produced;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      const char* reason = (rc == Z_DATA_ERROR && z.msg != nullptr) ? z.msg : zError(rc);
      return base::fail(std::string("invalid DEFLATE payload: ") + reason);
    }
    if (total > kMaxInflatedSize) {
      return base::fail("decompressed payload exceeds maximum allowed size");
    }
    if (rc == Z_STREAM_END) {
      if (in_off != body.size()) return base::fail("trailing bytes after DEFLATE stream");
      out.resize(total);
      return Payload::owned(std::move(out));
    }
    if (consumed == 0 && produced == 0) return base::fail("truncated DEFLATE stream");
  }
}

}  // namespace

void frame_payload_into(std::span<const std::uint8_t> payload, bool allow_compression,
                        std::vector<std::uint8_t>& out) {
  // One buffer serves both forms: a compressed stream is only kept when it is strictly shorter
  // than the payload, so it always fits behind the header in payload-size + 1 bytes.
  out.resize(payload.size() + 1);
  out[0] = kStoredHeader;
  if (allow_compression && payload.size() >= kCompressionThreshold) {
    auto body = std::span<std::uint8_t>(out).subspan(1, payload.size() - 1);
    if (auto n = deflate_into(payload, body)) {
      out[0] = kDeflateHeader;
      out.resize(1 + *n);
      return;
    }
  }
  if (!payload.empty()) std::memcpy(out.data() + 1, payload.data(), payload.size());
}

std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload,
                                        bool allow_compression) {
  std::vector<std::uint8_t> out;
  frame_payload_into(payload, allow_compression, out);
  return out;
}

base::Result<Payload> unframe_payload(std::span<const std::uint8_t> framed) {
  if (framed.empty()) return Payload::view(framed);
  if (framed[0] == kStoredHeader) return Payload::view(framed.subspan(1));
  if (framed[0] != kDeflateHeader) return Payload::view(framed);
  return inflate_body(framed.subspan(1));
}

}  // namespace velomink::protocol::compression
