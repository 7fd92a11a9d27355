#pragma once
// Generated terminal-output corpora for benchmarks (header-only, deterministic per seed):
//
// - plain_lines: plain ASCII lines of words ending in CR LF, the shape of a build log or `cat`;
//   on a screen they scroll.
// - ls_lines: `ls -l --color`-like lines: permissions, owner, size, date and an SGR-coloured
//   name (directories bold blue, executables bold green, links cyan, archives red, 256-colour
//   and true-colour names now and then).
// - redraws: full-screen redraws of a `top`-like program at cols x rows: cursor hidden, a
//   coloured header, every row addressed with CUP, written and closed with EL, a reverse-video
//   status line, then partial updates at random positions, cursor shown again.
//
// Each generator returns exactly `bytes` bytes or slightly more (it stops after the unit that
// reaches the size).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velomink::bench::corpus {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

inline void append_word(std::string& out, Rng& rng, std::size_t max_len) {
  static constexpr std::string_view letters = "etaoinshrdlucmfwypvbgkjqxz";
  const std::size_t n = 1 + rng.below(max_len);
  for (std::size_t i = 0; i < n; ++i)
    out += letters[rng.below(rng.below(4) == 0 ? letters.size() : 12)];
}

inline std::string plain_lines(std::size_t bytes, std::uint64_t seed = 1) {
  Rng rng(seed);
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    const std::size_t len = 10 + rng.below(70);
    const std::size_t start = out.size();
    while (out.size() - start < len) {
      append_word(out, rng, 9);
      out += rng.below(10) == 0 ? ", " : " ";
    }
    out += "\r\n";
  }
  return out;
}

inline std::string ls_lines(std::size_t bytes, std::uint64_t seed = 2) {
  Rng rng(seed);
  static constexpr const char* perms[] = {"-rw-r--r--", "drwxr-xr-x", "-rwxr-xr-x", "lrwxrwxrwx",
                                          "-rw-------"};
  static constexpr const char* colors[] = {"", "\x1b[01;34m", "\x1b[01;32m", "\x1b[01;36m", ""};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr const char* exts[] = {".c", ".hpp", ".tar.gz", ".md", ".json", ""};
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    const std::size_t kind = rng.below(5);
    out += perms[kind];
    out += ' ';
    out += std::to_string(1 + rng.below(9));
    out += " builder staff ";
    const std::string size = std::to_string(rng.below(10'000'000));
    out.append(9 - std::min<std::size_t>(size.size(), 8), ' ');
    out += size;
    out += ' ';
    out += months[rng.below(12)];
    out += ' ';
    const std::size_t day = 1 + rng.below(28);
    if (day < 10) out += ' ';
    out += std::to_string(day);
    out += rng.below(2) == 0 ? " 12:" : "  20";
    out += std::to_string(10 + rng.below(50));
    out += ' ';
    std::string name;
    append_word(name, rng, 14);
    const char* ext = exts[rng.below(6)];
    name += ext;
    const std::size_t style = rng.below(20);
    if (std::string_view(ext) == ".tar.gz") {
      out += "\x1b[01;31m";
    } else if (style == 0) {
      out += "\x1b[38;5;" + std::to_string(rng.below(256)) + "m";
    } else if (style == 1) {
      out += "\x1b[38;2;" + std::to_string(rng.below(256)) + ";" + std::to_string(rng.below(256)) +
             ";" + std::to_string(rng.below(256)) + "m";
    } else {
      out += colors[kind];
    }
    out += name;
    out += "\x1b[0m";
    if (kind == 3) {
      out += " -> ";
      append_word(out, rng, 12);
    }
    out += "\r\n";
  }
  return out;
}

inline std::string redraws(std::size_t bytes, std::uint16_t cols = 80, std::uint16_t rows = 24,
                           std::uint64_t seed = 3) {
  Rng rng(seed);
  std::string out;
  out.reserve(bytes + 8192);
  auto cup = [&out](std::size_t r, std::size_t c) {
    out += "\x1b[";
    out += std::to_string(r);
    out += ';';
    out += std::to_string(c);
    out += 'H';
  };
  auto text = [&](std::size_t width) {
    const std::size_t start = out.size();
    while (out.size() - start + 17 < width) {  // a word and a number fit in the rest
      append_word(out, rng, 8);
      out += ' ';
      if (rng.below(6) == 0) {
        out += std::to_string(rng.below(100000));
        out += ' ';
      }
    }
  };
  while (out.size() < bytes) {
    out += "\x1b[?25l\x1b[H";
    out += "\x1b[1;37;44m";
    text(cols);
    out += "\x1b[K\x1b[0m";
    for (std::size_t r = 2; r < rows; ++r) {
      cup(r, 1);
      switch (rng.below(4)) {
        case 0:
          out += "\x1b[32m";
          break;
        case 1:
          out += "\x1b[1;33m";
          break;
        case 2:
          out += "\x1b[38;5;" + std::to_string(rng.below(256)) + "m";
          break;
        default:
          break;
      }
      text(cols - rng.below(30));
      out += "\x1b[0m\x1b[K";
    }
    cup(rows, 1);
    out += "\x1b[7m";
    text(cols - 1);
    out += "\x1b[K\x1b[0m";
    for (std::size_t i = 0, n = 10 + rng.below(20); i < n; ++i) {
      cup(2 + rng.below(rows - 2), 1 + rng.below(cols - 12));
      out += "\x1b[1m";
      out += std::to_string(rng.below(1000000));
      out += "\x1b[22m";
    }
    cup(1 + rng.below(rows), 1 + rng.below(cols));
    out += "\x1b[?25h";
  }
  return out;
}

}  // namespace velomink::bench::corpus
