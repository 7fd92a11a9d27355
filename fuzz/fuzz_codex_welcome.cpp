// The codex welcome normaliser on arbitrary child output: whole or in pieces it gives the same
// bytes and the same card count, and output in which no card was redrawn passes unchanged.
// Every byte is looked at a bounded number of times, so the fuzzer's time limit catches a
// rescan.
//
// Input layout: bytes 0 and 1 the PTY width (little-endian, small values most likely), byte 2
// the piece length; then the output.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "relay/local/codex_welcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace of = velomink::relay::local::output_filter;
  using velomink::fuzz::check;
  if (size < 3) return 0;
  const auto width = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::size_t step = std::size_t{data[2]} + 1;
  const std::string_view out = velomink::fuzz::as_text(data + 3, size - 3);

  of::CodexWelcomeNormalizer whole(true);
  std::string all = whole.filter(out, width);
  const std::uint64_t cards = whole.take_card_count();
  all += whole.take_held();

  of::CodexWelcomeNormalizer cut(true);
  std::string pieces;
  std::uint64_t cut_cards = 0;
  for (std::size_t at = 0; at < out.size(); at += step) {
    pieces += cut.filter(out.substr(at, step), width);
    cut_cards += cut.take_card_count();
  }
  pieces += cut.take_held();

  check(pieces == all, "pieces give other bytes");
  check(cut_cards == cards, "pieces count other cards");
  if (cards == 0 || width < 4) check(all == out, "output changed without a redrawn card");
  return 0;
}
