#pragma once
// Helpers shared by the session and terminal record tests: bytes from a readable notation,
// writing and counting through the per-kind entry points, and reading with the exact error.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/session.hpp"
#include "protocol/terminal/codec.hpp"
#include "protocol/terminal/wire.hpp"

namespace velomink::protocol::test {

namespace mp = velomink::protocol::msgpack;
using base::Bytes;

// Bytes from a notation close to the way the wire is described: hex bytes ("81 a4"), raw text
// in double quotes ("exit" gives its four letters), and text with its own shortest str header
// in single quotes ('exit' gives a4 and the four letters).
inline Bytes wire(std::string_view spec) {
  Bytes out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < spec.size();) {
    const char c = spec[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t end = spec.find(c, i + 1);
      if (end == std::string_view::npos) {
        ADD_FAILURE() << "unterminated text in " << spec;
        return out;
      }
      const std::string_view text = spec.substr(i + 1, end - i - 1);
      if (c == '\'') {
        if (text.size() < 32) {
          out.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
        } else {
          out.push_back(0xd9);
          out.push_back(static_cast<std::uint8_t>(text.size()));
        }
      }
      out.insert(out.end(), text.begin(), text.end());
      i = end + 1;
      continue;
    }
    const int hi = hex(c);
    const int lo = i + 1 < spec.size() ? hex(spec[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad byte at " << i << " in " << spec;
      return out;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The record alone, by its codec.
template <class T>
Bytes encode(const T& v, bool named = true) {
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out), named};
  mp::Codec<T>::write(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}
template <class T>
std::size_t count(const T& v, bool named = true) {
  mp::Writer<mp::CountSink> w{mp::CountSink(), named};
  mp::Codec<T>::write(w, v);
  return mp::count_result(w);
}

// {kind: record} through the exported entry points.
template <class T>
Bytes variant_bytes(std::string_view kind, const T& v, bool named = true) {
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out), named};
  serialize_variant(w, kind, v);
  EXPECT_TRUE(w.ok());
  return out;
}
template <class T>
std::size_t variant_count(std::string_view kind, const T& v, bool named = true) {
  mp::Writer<mp::CountSink> w{mp::CountSink(), named};
  serialize_variant(w, kind, v);
  return mp::count_result(w);
}

// Reads one T from the start of `in` with `read_fn(reader)`; a successful read must use up the
// input.
template <class T, class F>
mp::DecodeResult<T> read_whole(const Bytes& in, F&& read_fn) {
  mp::Reader r(in);
  mp::DecodeResult<T> v = read_fn(r);
  if (v) {
    EXPECT_EQ(r.position(), in.size()) << "bytes left after the value";
  }
  return v;
}
template <class T>
std::string error_text(const mp::DecodeResult<T>& v) {
  return v ? std::string("<read>") : v.error().text();
}

// By the record's codec.
template <class T>
mp::DecodeResult<T> read(const Bytes& in) {
  return read_whole<T>(in, [](mp::Reader& r) { return mp::Codec<T>::read(r); });
}
template <class T>
std::string read_error(const Bytes& in) {
  return error_text(read<T>(in));
}

// Through the exported deserialize<T> (the session records have no public codec).
template <class T>
mp::DecodeResult<T> read_exported(const Bytes& in) {
  return read_whole<T>(in, [](mp::Reader& r) { return deserialize<T>(r); });
}
template <class T>
std::string exported_error(const Bytes& in) {
  return error_text(read_exported<T>(in));
}

// Reads the content of a one-entry map {kind: record} written by serialize_variant.
template <class T>
mp::DecodeResult<T> read_variant_content(const Bytes& in, std::string_view kind) {
  mp::Reader r(in);
  auto head = r.next();
  EXPECT_TRUE(head && head->family == mp::Family::Map && head->length == 1);
  auto name = mp::read_str_view(r);
  EXPECT_TRUE(name && *name == kind);
  auto v = deserialize<T>(r);
  if (v) {
    EXPECT_EQ(r.position(), in.size()) << "bytes left after the value";
  }
  return v;
}

// A row of cells with one attribute each run, for compact fixtures: {{attr, "text"}, ...}.
inline CellRun run_of(std::uint32_t attr_id, std::string_view text) {
  CellRun run{attr_id, {}};
  for (char c : text) run.cells.push_back(TerminalCell{std::string(1, c), 1});
  return run;
}

inline CellAttr default_attr() {
  return CellAttr{TerminalColor::default_color(), TerminalColor::default_color()};
}

inline PaletteState default_palette() {
  return PaletteState{TerminalColor::default_color(),
                      TerminalColor::default_color(),
                      TerminalColor::default_color(),
                      {}};
}

// ---- record contracts ---------------------------------------------------------------------
//
// A record's reading contract, checked from its field table as the protocol states it: the
// wire keys in declaration order, which fields are required, optional (absent when missing
// from a map, but required in an array) or defaulted, and the record's description. The
// alternate forms are rebuilt from the entries of the sample's own named-map encoding.

enum class Field { Required, Optional, Defaulted };
struct FieldRule {
  std::string_view key;
  Field rule;
};

// The entries of a map: each key's text and the encoded bytes of its value.
inline std::vector<std::pair<std::string, Bytes>> split_entries(const Bytes& map) {
  std::vector<std::pair<std::string, Bytes>> out;
  mp::Reader r(map);
  auto head = r.next();
  if (!head || head->family != mp::Family::Map) {
    ADD_FAILURE() << "not a map";
    return out;
  }
  for (std::uint32_t i = 0; i < head->length; ++i) {
    auto key = mp::read_str_view(r);
    const std::size_t start = r.position();
    if (!key || !r.skip()) {
      ADD_FAILURE() << "unreadable entry";
      return out;
    }
    out.emplace_back(std::string(*key),
                     Bytes(map.begin() + static_cast<std::ptrdiff_t>(start),
                           map.begin() + static_cast<std::ptrdiff_t>(r.position())));
  }
  return out;
}

inline Bytes container_header(std::uint8_t fix, std::uint8_t sixteen, std::size_t n) {
  if (n < 16) return {static_cast<std::uint8_t>(fix | n)};
  return {sixteen, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
inline Bytes str_bytes(std::string_view s) {
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out)};
  w.str(s);
  return out;
}
inline Bytes bin_bytes(std::string_view s) {
  Bytes out{0xc4, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

template <class T>
struct RecordContract {
  std::string description;        // "struct CursorState", "struct variant PatchOp::SetMode"
  T sample;                       // every field written (no left-out optional absent)
  Bytes sample_map;               // its named-map encoding
  std::vector<FieldRule> fields;  // in declaration order
  std::function<void(T&, std::size_t)> to_default;  // the value a missing field reads as
  std::function<mp::DecodeResult<T>(const Bytes&)> reader;

  using Entries = std::vector<std::pair<Bytes, Bytes>>;  // encoded key, encoded value

  Bytes map_of(const Entries& entries) const {
    Bytes out = container_header(0x80, 0xde, entries.size());
    for (const auto& [k, v] : entries) out = cat({out, k, v});
    return out;
  }
  Entries named() const {
    Entries e;
    for (const auto& [k, v] : split_entries(sample_map)) e.emplace_back(str_bytes(k), v);
    return e;
  }
  std::vector<Bytes> values() const {
    std::vector<Bytes> out;
    for (const auto& [k, v] : split_entries(sample_map)) out.push_back(v);
    return out;
  }
  std::string positional(std::size_t n) const {
    return description + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
  std::string outcome(const Bytes& in) const {
    auto v = reader(in);
    if (!v) return v.error().text();
    return "<read>";
  }
  void expect_sample(const Bytes& in, const std::string& what) const {
    expect_value(in, sample, what);
  }
  void expect_value(const Bytes& in, const T& want, const std::string& what) const {
    auto v = reader(in);
    ASSERT_TRUE(v.has_value()) << what << ": " << v.error().text();
    EXPECT_TRUE(*v == want) << what;
  }

  void check() const {
    SCOPED_TRACE(description);
    const std::vector<Bytes> vals = values();
    ASSERT_EQ(vals.size(), fields.size()) << "the sample must write every field";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      ASSERT_EQ(split_entries(sample_map)[i].first, fields[i].key) << "key order";
    }
    const std::size_t n = fields.size();

    // Keys by name, by index, as bytes, in reverse order; unknown keys skipped.
    expect_sample(map_of(named()), "named keys");
    Entries by_index, by_bin, reversed;
    for (std::size_t i = 0; i < n; ++i) {
      by_index.emplace_back(Bytes{static_cast<std::uint8_t>(i)}, vals[i]);
      by_bin.emplace_back(bin_bytes(fields[i].key), vals[i]);
      reversed.insert(reversed.begin(), {str_bytes(fields[i].key), vals[i]});
    }
    expect_sample(map_of(by_index), "index keys");
    expect_sample(map_of(by_bin), "bin keys");
    expect_sample(map_of(reversed), "reverse order");
    Entries extra = named();
    extra.insert(extra.begin(), {str_bytes("not_a_field"), wire("81 'x' 92 c0 81 01 02")});
    extra.emplace_back(Bytes{static_cast<std::uint8_t>(n)}, wire("c3"));
    expect_sample(map_of(extra), "unknown keys");

    // Each field missing alone; the first missing required field in declaration order.
    std::size_t first_required = n;
    for (std::size_t i = 0; i < n; ++i) {
      Entries without = named();
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      if (fields[i].rule == Field::Required) {
        if (first_required == n) first_required = i;
        EXPECT_EQ(outcome(map_of(without)), "missing field `" + std::string(fields[i].key) + "`");
      } else {
        T want = sample;
        to_default(want, i);
        expect_value(map_of(without), want, "without " + std::string(fields[i].key));
      }
    }
    if (first_required < n) {
      EXPECT_EQ(outcome(wire("80")),
                "missing field `" + std::string(fields[first_required].key) + "`");
    } else {
      T want = sample;
      for (std::size_t i = 0; i < n; ++i) to_default(want, i);
      expect_value(wire("80"), want, "empty map");
    }

    // A field given twice.
    for (std::size_t i : {std::size_t{0}, n - 1}) {
      Entries twice = named();
      twice.push_back(twice[i]);
      EXPECT_EQ(outcome(map_of(twice)), "duplicate field `" + std::string(fields[i].key) + "`");
    }

    // Keys that cannot name a field.
    for (const char* key : {"ff", "d0 00", "c0", "c2", "90"}) {
      Entries bad = named();
      bad.insert(bad.begin(), {wire(key), wire("00")});
      EXPECT_EQ(outcome(map_of(bad)).rfind("invalid type: ", 0), 0u) << key;
      EXPECT_NE(outcome(map_of(bad)).find(", expected field identifier"), std::string::npos) << key;
    }

    // The positional form: complete, one too many, and every shorter length.
    Bytes all = container_header(0x90, 0xdc, n);
    for (const Bytes& v : vals) all = cat({all, v});
    expect_sample(all, "array");
    Bytes longer = container_header(0x90, 0xdc, n + 1);
    for (const Bytes& v : vals) longer = cat({longer, v});
    longer.push_back(0xc0);
    EXPECT_EQ(outcome(longer), "array had incorrect length, expected " + std::to_string(n));
    for (std::size_t k = 0; k < n; ++k) {
      Bytes shorter = container_header(0x90, 0xdc, k);
      for (std::size_t i = 0; i < k; ++i) shorter = cat({shorter, vals[i]});
      std::size_t stop = k;
      while (stop < n && fields[stop].rule == Field::Defaulted) ++stop;
      if (stop < n) {
        EXPECT_EQ(outcome(shorter),
                  "invalid length " + std::to_string(stop) + ", expected " + positional(n))
            << k << " elements";
      } else {
        T want = sample;
        for (std::size_t i = k; i < n; ++i) to_default(want, i);
        expect_value(shorter, want, std::to_string(k) + " elements");
      }
    }

    // An empty bin is a positional form without elements.
    {
      std::size_t stop = 0;
      while (stop < n && fields[stop].rule == Field::Defaulted) ++stop;
      EXPECT_EQ(outcome(wire("c4 00")),
                "invalid length " + std::to_string(stop) + ", expected " + positional(n));
    }

    // Neither a map, an array nor a bin.
    EXPECT_EQ(outcome(wire("c0")), "invalid type: unit value, expected " + description);
    EXPECT_EQ(outcome(wire("'x'")), "invalid type: string \"x\", expected " + description);
    EXPECT_EQ(outcome(wire("c3")), "invalid type: boolean `true`, expected " + description);
    EXPECT_EQ(outcome(wire("07")), "invalid type: integer `7`, expected " + description);
  }
};

}  // namespace velomink::protocol::test
