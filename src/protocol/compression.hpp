#pragma once
// Framed payloads: one header byte in front of an end-to-end message, 0x00 for the message as it
// is, 0x01 for the message as raw DEFLATE (RFC 1951, no zlib or gzip wrapper). A receiver also
// takes unframed messages: any other first byte, or no byte at all, passes through whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace velomink::protocol::compression {

inline constexpr std::uint8_t kStoredHeader = 0x00;
inline constexpr std::uint8_t kDeflateHeader = 0x01;
// Payloads shorter than this are never compressed.
inline constexpr std::size_t kCompressionThreshold = 256;
inline constexpr int kCompressionLevel = 6;
// The largest payload unframe_payload will inflate to.
inline constexpr std::size_t kMaxInflatedSize = 16 * 1024 * 1024;

// The result of unframe_payload: a view into the framed input (stored or unframed payloads,
// no copy) or an inflated buffer of its own. A view is valid only as long as the input is.
class Payload {
 public:
  static Payload view(std::span<const std::uint8_t> bytes) { return Payload(bytes); }
  static Payload owned(std::vector<std::uint8_t> bytes) { return Payload(std::move(bytes)); }

  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return owns_ ? std::span<const std::uint8_t>(owned_) : view_;
  }
  [[nodiscard]] bool is_owned() const { return owns_; }
  // The payload as a buffer of its own (copies a view).
  [[nodiscard]] std::vector<std::uint8_t> into_bytes() && {
    if (owns_) return std::move(owned_);
    return {view_.begin(), view_.end()};
  }

 private:
  explicit Payload(std::span<const std::uint8_t> v) : view_(v) {}
  explicit Payload(std::vector<std::uint8_t> o) : owned_(std::move(o)), owns_(true) {}

  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool owns_ = false;
};

// Header byte and body. With `allow_compression`, a payload of at least 256 bytes is compressed
// (level 6) and kept so only when the compressed stream is strictly shorter. Never fails: a
// compressor error falls back to the stored form.
std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload,
                                        bool allow_compression);
// The same into `out` (replacing its content, reusing its capacity), for a caller that frames
// one payload after another.
void frame_payload_into(std::span<const std::uint8_t> payload, bool allow_compression,
                        std::vector<std::uint8_t>& out);

// Removes a 0x00 or 0x01 header (inflating the latter, at most 16 MiB); empty input or any other
// first byte is returned unchanged. Errors (0x01 only) carry one of the fixed texts
// "decompressed payload exceeds maximum allowed size", "trailing bytes after DEFLATE stream",
// "truncated DEFLATE stream" or "invalid DEFLATE payload: <decoder's reason>".
base::Result<Payload> unframe_payload(std::span<const std::uint8_t> framed);

}  // namespace velomink::protocol::compression
