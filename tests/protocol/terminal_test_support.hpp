#pragma once
// Helpers shared by the session and terminal record tests: bytes from a readable notation,
// writing and counting through the per-kind entry points, and reading with the exact error.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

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

// Reads one T from the start of `in`; a successful read must use up the input.
template <class T>
mp::DecodeResult<T> read(const Bytes& in) {
  mp::Reader r(in);
  auto v = mp::Codec<T>::read(r);
  if (v) {
    EXPECT_EQ(r.position(), in.size()) << "bytes left after the value";
  }
  return v;
}
template <class T>
std::string read_error(const Bytes& in) {
  auto v = read<T>(in);
  return v ? std::string("<read>") : v.error().text();
}

// The same through the exported deserialize<T> (the session records have no public codec).
template <class T>
mp::DecodeResult<T> read_exported(const Bytes& in) {
  mp::Reader r(in);
  auto v = deserialize<T>(r);
  if (v) {
    EXPECT_EQ(r.position(), in.size()) << "bytes left after the value";
  }
  return v;
}
template <class T>
std::string exported_error(const Bytes& in) {
  auto v = read_exported<T>(in);
  return v ? std::string("<read>") : v.error().text();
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
  return PaletteState{TerminalColor::default_color(), TerminalColor::default_color(),
                      TerminalColor::default_color(), {}};
}

}  // namespace velomink::protocol::test
