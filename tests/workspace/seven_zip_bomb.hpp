#pragma once
// 7z archives whose header declares a great many empty entries at one bit each (an empty-stream
// bit vector), with valid checksums so that a reader builds what the header declares. The header
// is stored plain or LZMA2-encoded (as uncompressed LZMA2 chunks, so no encoder is needed).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velomink::workspace::test::seven_zip {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
inline std::uint32_t crc32(const Bytes& b) {
  return crc32(b.data(), b.size());
}

// 7z's number form: 0xFF then eight little-endian bytes (always valid, if not the shortest).
inline void put_number(Bytes& b, std::uint64_t v) {
  b.push_back(0xFF);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A plain header of `files` entries that are all empty directories: kHeader, kFilesInfo, the
// count, one kEmptyStream bit per entry, kEnd, kEnd.
inline Bytes empty_entries_header(std::uint64_t files) {
  Bytes h = {0x01, 0x05};
  put_number(h, files);
  h.push_back(0x0E);
  const std::uint64_t bits = (files + 7) / 8;
  put_number(h, bits);
  h.insert(h.end(), bits, 0xFF);
  h.push_back(0x00);
  h.push_back(0x00);
  return h;
}

// A header of `n` folders, each one copy coder over an empty pack stream, and no files.
inline Bytes folders_header(std::uint64_t n) {
  Bytes h = {0x01, 0x04, 0x06, 0x00};
  put_number(h, n);
  h.push_back(0x09);
  h.insert(h.end(), n, 0x00);
  h.insert(h.end(), {0x00, 0x07, 0x0B});
  put_number(h, n);
  h.push_back(0x00);
  for (std::uint64_t i = 0; i < n; ++i) h.insert(h.end(), {0x01, 0x01, 0x00});
  h.push_back(0x0C);
  h.insert(h.end(), n, 0x00);
  // Ends of the unpack info, the streams info, the header's records and the header.
  h.insert(h.end(), {0x00, 0x00, 0x00, 0x00});
  return h;
}

// The signature header in front of `body` (packed streams, then the next header).
inline Bytes with_signature(const Bytes& body, std::uint64_t next_offset, const Bytes& next) {
  Bytes tail;
  put_le(tail, next_offset, 8);
  put_le(tail, next.size(), 8);
  put_le(tail, crc32(next), 4);
  Bytes f = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  put_le(f, crc32(tail), 4);
  f.insert(f.end(), tail.begin(), tail.end());
  f.insert(f.end(), body.begin(), body.end());
  f.insert(f.end(), next.begin(), next.end());
  return f;
}

inline Bytes plain_archive(const Bytes& header) {
  return with_signature({}, 0, header);
}

// The header as one LZMA2 stream of uncompressed chunks, described by an encoded header.
inline Bytes lzma2_archive(const Bytes& header) {
  Bytes packed;
  for (std::size_t at = 0; at < header.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, header.size() - at);
    packed.push_back(at == 0 ? 0x01 : 0x02);
    packed.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
    packed.push_back(static_cast<std::uint8_t>(n - 1));
    packed.insert(packed.end(), header.begin() + static_cast<std::ptrdiff_t>(at),
                  header.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  packed.push_back(0x00);
  Bytes enc = {0x17, 0x06, 0x00, 0x01, 0x09};
  put_number(enc, packed.size());
  enc.insert(enc.end(), {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21, 0x01, 0x18, 0x0C});
  put_number(enc, header.size());
  enc.insert(enc.end(), {0x00, 0x00});
  return with_signature(packed, packed.size(), enc);
}

}  // namespace velomink::workspace::test::seven_zip
