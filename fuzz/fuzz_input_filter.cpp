// The local input filter on arbitrary keyboard bytes, through its public interface only. It
// only takes bytes out: what reaches the child and the Ctrl-G count never exceed what was
// read. With the clock standing still, the bytes read in pieces give what they give whole
// (within the carry bound).
// Its searches look at each byte a few times at most: once as read, once more if it was
// carried in a string released as typed keys, and the last byte of a carry again per read.
//
// Input layout: byte 0 the piece length, byte 1 the milliseconds the clock moves after each
// piece (0: it stands still); then the keyboard bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "fuzz_input.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/input_filter.hpp"

namespace {

using velomink::relay::local::input_filter::InputFilterOutput;
using velomink::relay::local::input_filter::LocalInputFilter;

class StepClock final : public velomink::base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::int64_t unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velomink::fuzz::check;
  if (size < 2) return 0;
  const std::string_view keys = velomink::fuzz::as_text(data + 2, size - 2);
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::chrono::milliseconds tick{data[1]};

  StepClock clock;
  LocalInputFilter cut(clock);
  std::string bytes;
  std::size_t bels = 0;
  for (std::size_t at = 0; at < keys.size(); at += step) {
    const InputFilterOutput o = cut.filter(keys.substr(at, step));
    bytes += o.bytes;
    bels += o.bel_count;
    clock.now += tick;
    if (const auto due = cut.lone_esc_deadline(); due && *due <= clock.now)
      bytes += cut.take_expired_lone_esc();
  }
  check(bytes.size() + bels + cut.pending().size() <= keys.size(), "bytes the keyboard never sent");
  check(cut.looked_at() <= 3 * keys.size(), "a carried sequence searched again");

  // A carry that outgrows its bound is given up where the piece that outgrew it ends, while the
  // whole read may still end the string within it.
  if (tick.count() == 0 && keys.size() <= velomink::relay::local::escape_scan::kMaxCarry) {
    StepClock still;
    LocalInputFilter whole(still);
    const InputFilterOutput all = whole.filter(keys);
    check(all.bytes == bytes && all.bel_count == bels, "pieces give the child other bytes");
    check(whole.pending() == cut.pending(), "pieces leave another carry");
  }
  return 0;
}
