#pragma once
// Feeding a byte-stream filter the same input cut in every possible way: whole, in two pieces
// at every offset, and one byte at a time. A filter that carries partial sequences correctly
// gives the same concatenated result for every cut.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::relay::local::testing {

// Renders a byte string with escapes visible, for failure messages.
inline std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b)
      out += "\\e";
    else if (c == 0x07)
      out += "\\a";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f)
      out += "\\x" + std::to_string(c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The cuts: each is a list of pieces that concatenate to `input`.
inline std::vector<std::vector<std::string_view>> every_cut(std::string_view input) {
  std::vector<std::vector<std::string_view>> cuts;
  for (std::size_t k = 0; k <= input.size(); ++k) {
    cuts.push_back({input.substr(0, k), input.substr(k)});
  }
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < input.size(); ++k) bytes.push_back(input.substr(k, 1));
  cuts.push_back(bytes);
  return cuts;
}

}  // namespace velomink::relay::local::testing
