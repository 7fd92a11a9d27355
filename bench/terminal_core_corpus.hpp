#pragma once
// A run-dense corpus for the terminal-core benchmark: lines of words, each word in its own
// attribute (16-colour, bright, 256-colour and true-colour foregrounds, now and then a
// background, bold, underline or reverse), separated by default-attribute spaces, so that a row
// holds at least eight attribute runs: the shape of `ls --color` in columns, `git log --graph
// --color`, compiler diagnostics and coloured diffs.

#include <cstddef>
#include <cstdint>
#include <string>

#include "corpus.hpp"

namespace velomink::bench::corpus {

inline std::string run_dense_lines(std::size_t bytes, std::uint64_t seed = 4) {
  Rng rng(seed);
  std::string out;
  out.reserve(bytes + 512);
  auto num = [&out](std::size_t v) { out += std::to_string(v); };
  while (out.size() < bytes) {
    const std::size_t words = 8 + rng.below(5);
    for (std::size_t w = 0; w < words; ++w) {
      out += "\x1b[";
      switch (rng.below(4)) {
        case 0:
          num(30 + rng.below(8));
          break;
        case 1:
          num(90 + rng.below(8));
          break;
        case 2:
          out += "38;5;";
          num(rng.below(256));
          break;
        default:
          out += "38;2;";
          num(rng.below(256));
          out += ';';
          num(rng.below(256));
          out += ';';
          num(rng.below(256));
          break;
      }
      switch (rng.below(6)) {
        case 0:
          out += ";1";
          break;
        case 1:
          out += ";4";
          break;
        case 2:
          out += ";7";
          break;
        case 3:
          out += ";48;5;";
          num(rng.below(256));
          break;
        default:
          break;
      }
      out += 'm';
      append_word(out, rng, 7);
      out += "\x1b[0m ";
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace velomink::bench::corpus
