#pragma once
// The writer and the byte counter are one template over a sink: Writer<VecSink> appends bytes,
// Writer<CountSink> only adds up their number. Every record writer is written once against
// Writer<Sink>, so a count can never disagree with the bytes.
//
// Every value is written in its shortest form. A list, text or byte vector of 2^32 or more
// elements, and a text that is not valid UTF-8, cannot be written: the writer records an
// encode error (sticky: later writes still run but the result is the error), and a counter
// then reports SIZE_MAX. The UTF-8 check runs in every build: the app refuses a message that
// carries such a text, so it must never leave.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/utf8.hpp"

namespace velomink::protocol::msgpack {

using base::Bytes;
using base::ByteView;

class EncodeError {
 public:
  explicit EncodeError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool operator==(const EncodeError&) const = default;

 private:
  std::string text_;
};

template <class T>
using EncodeResult = std::expected<T, EncodeError>;
using EncodeStatus = std::expected<void, EncodeError>;

// Appends to a caller-owned byte vector.
class VecSink {
 public:
  explicit VecSink(Bytes& out) : out_(&out) {}
  void put(std::uint8_t b) { out_->push_back(b); }
  void put(const std::uint8_t* p, std::size_t n) { out_->insert(out_->end(), p, p + n); }
  Bytes& bytes() { return *out_; }

 private:
  Bytes* out_;
};

// Adds up the number of bytes that would be written.
class CountSink {
 public:
  void put(std::uint8_t) { ++total_; }
  void put(const std::uint8_t*, std::size_t n) { total_ += n; }
  std::size_t total() const { return total_; }

 private:
  std::size_t total_ = 0;
};

// The largest element count a list, text or byte vector may have.
inline constexpr std::uint64_t kMaxWireLength = 0xffffffffULL;

template <class Sink>
class Writer {
 public:
  // `named`: records are maps keyed by field name (always on in this system; off writes the
  // positional form, which only tests use).
  explicit Writer(Sink sink, bool named = true) : sink_(std::move(sink)), named_(named) {}

  bool named() const { return named_; }
  Sink& sink() { return sink_; }
  const Sink& sink() const { return sink_; }
  bool ok() const { return !error_; }
  const std::optional<EncodeError>& error() const { return error_; }
  EncodeStatus status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // Records the first failure; later ones keep the first text.
  void fail(std::string text) {
    if (!error_) error_.emplace(std::move(text));
  }

  void nil() { sink_.put(0xc0); }
  void boolean(bool v) { sink_.put(v ? 0xc3 : 0xc2); }

  void uint(std::uint64_t v) {
    if (v < 0x80) {
      sink_.put(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
      put_be(0xcc, v, 1);
    } else if (v <= 0xffff) {
      put_be(0xcd, v, 2);
    } else if (v <= 0xffffffffULL) {
      put_be(0xce, v, 4);
    } else {
      put_be(0xcf, v, 8);
    }
  }

  // Non-negative values take the unsigned forms; negative ones the shortest signed form.
  void sint(std::int64_t v) {
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    const auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
      sink_.put(static_cast<std::uint8_t>(u));
    } else if (v >= -128) {
      put_be(0xd0, u, 1);
    } else if (v >= -32768) {
      put_be(0xd1, u, 2);
    } else if (v >= -2147483648LL) {
      put_be(0xd2, u, 4);
    } else {
      put_be(0xd3, u, 8);
    }
  }

  void str_header(std::size_t n) {
    if (!length_fits(n, "text")) return;
    if (n < 32) {
      sink_.put(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      put_be(0xd9, n, 1);
    } else if (n <= 0xffff) {
      put_be(0xda, n, 2);
    } else {
      put_be(0xdb, n, 4);
    }
  }
  void str(std::string_view s) {
    if (!base::is_valid_utf8(s)) [[unlikely]]
      return invalid_text(s);
    text(s);
  }

  void bin_header(std::size_t n) {
    if (!length_fits(n, "byte vector")) return;
    if (n <= 0xff) {
      put_be(0xc4, n, 1);
    } else if (n <= 0xffff) {
      put_be(0xc5, n, 2);
    } else {
      put_be(0xc6, n, 4);
    }
  }
  // A byte vector: bin, or the empty array 0x90 when empty.
  void byte_vec(ByteView b) {
    if (b.empty()) {
      sink_.put(0x90);
      return;
    }
    bin_header(b.size());
    if (ok()) sink_.put(b.data(), b.size());
  }

  void array_header(std::size_t n) {
    if (!length_fits(n, "list")) return;
    if (n < 16) {
      sink_.put(static_cast<std::uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
      put_be(0xdc, n, 2);
    } else {
      put_be(0xdd, n, 4);
    }
  }
  void map_header(std::size_t n) {
    if (!length_fits(n, "map")) return;
    if (n < 16) {
      sink_.put(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xffff) {
      put_be(0xde, n, 2);
    } else {
      put_be(0xdf, n, 4);
    }
  }

  // A fixed-size byte array: an array of unsigned integers, never a binary.
  void fixed_bytes(ByteView b) {
    array_header(b.size());
    std::uint8_t buf[64];
    std::size_t n = 0;
    for (std::uint8_t x : b) {
      if (n + 2 > sizeof buf) {
        sink_.put(buf, n);
        n = 0;
      }
      if (x >= 0x80) buf[n++] = 0xcc;
      buf[n++] = x;
    }
    sink_.put(buf, n);
  }

  // A record field's key: written only in the named form.
  void key(std::string_view k) {
    if (named_) text(k);
  }
  // A record's header: a map of `n` entries (named form) or an array of `n` values.
  void record_header(std::size_t n) {
    if (named_)
      map_header(n);
    else
      array_header(n);
  }
  // The one-entry map of a variant with content: 0x81 and the variant name. The content follows.
  void variant_header(std::string_view name) {
    sink_.put(0x81);
    text(name);
  }

  // Bytes that are already encoded.
  void raw(ByteView b) { sink_.put(b.data(), b.size()); }

 private:
  // Keys and variant names are this program's own ASCII constants: written unchecked.
  void text(std::string_view s) {
    str_header(s.size());
    if (ok()) sink_.put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  [[gnu::cold, gnu::noinline]] void invalid_text(std::string_view s) {
    const auto bad = base::validate_utf8(base::as_bytes(s));
    fail("cannot encode a text that is not valid UTF-8 (invalid from byte " +
         std::to_string(bad ? bad->valid_up_to : 0) + " of " + std::to_string(s.size()) + ")");
  }
  bool length_fits(std::uint64_t n, const char* what) {
    if (n <= kMaxWireLength) [[likely]]
      return true;
    too_long(n, what);
    return false;
  }
  [[gnu::cold, gnu::noinline]] void too_long(std::uint64_t n, const char* what) {
    fail(std::string("cannot encode a ") + what + " of " + std::to_string(n) +
         " elements (at most 4294967295)");
  }
  void put_be(std::uint8_t marker, std::uint64_t v, int width) {
    std::uint8_t buf[9];
    buf[0] = marker;
    for (int i = 0; i < width; ++i)
      buf[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    sink_.put(buf, static_cast<std::size_t>(width) + 1);
  }

  Sink sink_;
  bool named_;
  std::optional<EncodeError> error_;
};

using VecWriter = Writer<VecSink>;
using CountWriter = Writer<CountSink>;

// The counter's result: the exact byte count, or SIZE_MAX when the writer would fail.
inline std::size_t count_result(const CountWriter& w) {
  return w.ok() ? w.sink().total() : std::numeric_limits<std::size_t>::max();
}

}  // namespace velomink::protocol::msgpack
