#pragma once
// Small helpers of the wire tests: bytes from hex, fixstr texts, concatenation, error texts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "protocol/msgpack/msgpack.hpp"

namespace msgpack_test {

namespace mp = velomink::protocol::msgpack;
using velomink::base::Bytes;

// "81 a4 70..." -> bytes (blanks ignored).
inline Bytes hx(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ') clean += c;
  auto b = velomink::base::hex_decode(clean);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// A fixstr (texts below 32 bytes).
inline Bytes str(std::string_view s) {
  EXPECT_LT(s.size(), 32u);
  Bytes b{static_cast<std::uint8_t>(0xa0 | s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The error text of decoding a T from `in`, or "<ok>".
template <class T>
std::string err(const Bytes& in) {
  auto r = mp::decode<T>(in);
  return r ? std::string("<ok>") : r.error().text();
}

// The same on the buffered path: `in` is buffered whole, then converted.
template <class T>
std::string buffered_err(const Bytes& in) {
  mp::Reader r(in);
  auto v = mp::BufferedValue::read(r);
  EXPECT_TRUE(v);
  if (!v) return "<unbufferable>";
  auto x = mp::read_buffered<T>(v->root());
  return x ? std::string("<ok>") : x.error().text();
}

// Runs fn on a thread whose stack is 512 KiB.
inline void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace msgpack_test
