/*
 * Checks a framing that puts one header byte before a payload, marking the rest as stored or as
 * raw DEFLATE, and the reverse step that takes it off again. Framing and unframing are tested
 * alone, then as a round trip. Separate zlib helpers build and decode streams, so an error shared
 * by both directions cannot hide. The unframing tests also cover input without a header, which
 * passes through, and damaged or oversized streams, which are refused.
 */
#include "protocol/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velomink::protocol::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeated(std::size_t n, std::uint8_t b = 'a') {
  return Bytes(n, b);
}

// Bytes like these give DEFLATE nothing to shorten, and the same seed gives the same bytes on
// every run.
Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like data that compresses well but not trivially.
Bytes text_like(std::size_t n) {
  static const std::string words[] = {"cursor ", "row ",       "snapshot ",
                                      "patch\n", "\x1b[1;31m", "42 "};
  std::mt19937 rng(3);
  Bytes out;
  while (out.size() < n) {
    const auto& w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  // The last word usually overshoots n, so the excess is cut to give exactly n bytes.
  out.resize(n);
  return out;
}

// An independent raw-DEFLATE encoder (the test's own zlib stream): `total` bytes of `fill`,
// fed in 1 MiB steps so a large input never has to exist in memory.
Bytes raw_deflate_fill(std::size_t total, std::uint8_t fill) {
  z_stream z{};
  // The negative window size selects raw DEFLATE, without the zlib header and checksum, and with a
  // 32 KiB window.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes chunk(1 << 20, fill);
  Bytes out;
  std::uint8_t buf[1 << 14];
  std::size_t left = total;
  int rc = Z_OK;
  do {
    // For a total of 0 the first round already has nothing left, so it goes straight to Z_FINISH
    // and yields an empty but complete stream.
    const std::size_t n = std::min(left, chunk.size());
    left -= n;
    z.next_in = chunk.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean that more output is waiting, so deflate runs again until
    // it leaves room.
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  } while (left > 0 || rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// An independent raw-DEFLATE decoder, to check that what we frame is a plain RFC 1951 stream.
Bytes raw_inflate(const Bytes& body) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // Z_FINISH expects to end in a single call, so the whole result has to fit into this 1 MiB
  // buffer.
  Bytes out(1 << 20);
  // zlib's input pointer is not const here, though inflate only reads through it.
  z.next_in = const_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

Bytes framed(std::uint8_t header, const Bytes& body) {
  Bytes out{header};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string error_text(const base::Result<Payload>& r) {
  // A success also becomes text, so an unexpected one shows up in a failed comparison instead of
  // reading a missing error.
  return r ? std::string("<ok>") : r.error().message();
}

TEST(FramePayload, ChoosesStoredOrDeflateByThresholdAndGain) {
  struct Case {
    const char* name;
    Bytes payload;
    bool allow;
    std::uint8_t header;
  };
  // The pair of 255 and 256 equal bytes pins the size threshold, since both would compress well.
  // The 100,000 equal bytes show that the flag wins over any possible gain.
  const Case cases[] = {
      {"empty, allowed", {}, true, kStoredHeader},
      {"255 repeated bytes stay stored", repeated(255), true, kStoredHeader},
      {"256 repeated bytes compress", repeated(256), true, kDeflateHeader},
      {"1000 random bytes do not get shorter", random_bytes(1000), true, kStoredHeader},
      {"compression not allowed", repeated(100'000), false, kStoredHeader},
      {"text compresses", text_like(5000), true, kDeflateHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = frame_payload(c.payload, c.allow);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.header);
    const Bytes body(out.begin() + 1, out.end());
    if (c.header == kStoredHeader) {
      EXPECT_EQ(body, c.payload);
    } else {
      EXPECT_LT(body.size(), c.payload.size());
      EXPECT_EQ(raw_inflate(body), c.payload);
    }
  }
}

TEST(FramePayload, KeepsDeflateOnlyWhenStrictlyShorter) {
  // Around the break-even point of a mostly random payload, every output is either a strictly
  // shorter stream or the stored form, never a stream as long as the payload.
  for (std::size_t n = 256; n < 400; ++n) {
    Bytes p = random_bytes(n, static_cast<unsigned>(n));
    // For n = 256 this zeroes 32 bytes, enough to bring the compressed size close to the original,
    // where the choice could go either way.
    for (std::size_t i = 0; i < n / 8; ++i) p[i] = 0;  // a little redundancy
    const Bytes out = frame_payload(p, true);
    if (out[0] == kDeflateHeader) {
      // The output includes the header, so a size of at most n means a stream of at most n - 1
      // bytes. The stored form is always n + 1.
      EXPECT_LE(out.size(), n) << n;
    } else {
      EXPECT_EQ(out.size(), n + 1) << n;
    }
  }
}

TEST(FramePayload, RoundTripsEveryFormAndFlag) {
  // Two payloads begin with bytes that are header values themselves. They must come back whole,
  // which works because framing adds its own header in front of any content.
  const Bytes payloads[] = {{},
                            {0x00},
                            {0x01, 0x02},
                            repeated(255),
                            repeated(256),
                            random_bytes(1000),
                            text_like(70'000),
                            random_bytes(300'000)};
  for (const auto& p : payloads) {
    for (bool allow : {false, true}) {
      const Bytes f = frame_payload(p, allow);
      // The result may be a view into `f`, so `f` has to stay alive while `r` is read.
      auto r = unframe_payload(f);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Bytes(r->bytes().begin(), r->bytes().end()), p) << p.size() << " " << allow;
    }
  }
}

TEST(UnframePayload, PassesUnframedInputThroughAsAView) {
  // Apart from the empty one, each input starts with a byte that is neither header value, so
  // nothing is stripped, not even the first byte.
  const Bytes inputs[] = {{}, {0x81, 0xa1, 0x61, 0xc0}, {0x02, 0x03}, {0xff}};
  for (const auto& in : inputs) {
    auto r = unframe_payload(in);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_owned());
    EXPECT_EQ(r->bytes().data(), in.data());
    EXPECT_EQ(r->bytes().size(), in.size());
  }
}

TEST(UnframePayload, StoredHeaderGivesTheRestWithoutCopy) {
  const Bytes only_header{0x00};
  auto empty = unframe_payload(only_header);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());

  const Bytes in{0x00, 0x01, 0x02, 0x03};
  auto r = unframe_payload(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_owned());
  // The view begins one byte into the input, so the caller's buffer must outlive it.
  EXPECT_EQ(r->bytes().data(), in.data() + 1);
  EXPECT_EQ(r->bytes().size(), 3u);
}

TEST(UnframePayload, RefusesBrokenStreamsWithFixedTexts) {
  const Bytes payload = text_like(2000);
  const Bytes stream = raw_deflate_fill(0, 0);  // an empty but complete stream
  const Bytes good = Bytes(frame_payload(payload, true));
  ASSERT_EQ(good[0], kDeflateHeader);

  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes cut = good;
  // Losing the last bytes leaves the final block without its end, which must be told apart from
  // corrupt data.
  cut.resize(cut.size() - 3);

  EXPECT_EQ(error_text(unframe_payload(Bytes{0x01})), "truncated DEFLATE stream");
  EXPECT_EQ(error_text(unframe_payload(cut)), "truncated DEFLATE stream");
  EXPECT_EQ(error_text(unframe_payload(trailing)), "trailing bytes after DEFLATE stream");
  // An empty stream is valid as long as it is complete; only the bare header above, with no stream
  // at all, counts as truncated.
  EXPECT_EQ(error_text(unframe_payload(framed(0x01, stream))), "<ok>");

  // Block type 3 is reserved in RFC 1951.
  const std::string bad = error_text(unframe_payload(Bytes{0x01, 0x07, 0x00}));
  EXPECT_TRUE(bad.starts_with("invalid DEFLATE payload: ")) << bad;
  // Some detail has to follow the prefix, but its wording is left open.
  EXPECT_GT(bad.size(), std::string("invalid DEFLATE payload: ").size());
}

TEST(UnframePayload, InflatesExactlyUpToTheSixteenMebibyteCap) {
  const Bytes at_cap = framed(0x01, raw_deflate_fill(kMaxInflatedSize, 'x'));
  auto ok = unframe_payload(at_cap);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->bytes().size(), kMaxInflatedSize);
  EXPECT_EQ(ok->bytes().front(), 'x');
  EXPECT_EQ(ok->bytes().back(), 'x');

  // One byte more than the cap is enough to be refused, so together with the case above this pins
  // the limit exactly.
  const Bytes over = framed(0x01, raw_deflate_fill(kMaxInflatedSize + 1, 'x'));
  EXPECT_EQ(error_text(unframe_payload(over)), "decompressed payload exceeds maximum allowed size");

  // A tiny body that expands far beyond the cap is refused just the same.
  const Bytes bomb = framed(0x01, raw_deflate_fill(std::size_t{64} << 20, 0));
  // Makes sure the input really is small: 64 MiB of zeros, four times the cap, in under 100,000
  // bytes. The size of the body therefore says nothing about the size of the result.
  EXPECT_LT(bomb.size(), 100'000u);
  EXPECT_EQ(error_text(unframe_payload(bomb)), "decompressed payload exceeds maximum allowed size");
}

}  // namespace
}  // namespace velomink::protocol::compression
