// Relay frame encode/decode throughput: a data frame carrying a 64 KiB ciphertext (the hot path of
// every screen update) and a join frame (all 32-byte arrays written as integers).
#include <benchmark/benchmark.h>

#include "protocol/frame.hpp"

namespace vp = velomink::protocol;
using vp::OuterFrame;

namespace {

// The byte patterns are fixed and wrap modulo 256, as in nonce[7] = 259 - 256 = 3, so runs are
// comparable.
OuterFrame data_frame() {
  OuterFrame::Data d;
  d.room_id = "AAECAwQFBgcICQoL";
  d.direction = vp::Direction::CliToApp;
  d.seq = 123456;
  for (std::size_t i = 0; i < d.nonce.size(); ++i) d.nonce[i] = static_cast<std::uint8_t>(i * 37);
  d.ciphertext.resize(64 * 1024);
  for (std::size_t i = 0; i < d.ciphertext.size(); ++i)
    d.ciphertext[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Copies the 64 KiB payload, which costs nothing in the results because the frame is built
  // before the timed loop.
  return OuterFrame{d};
}

OuterFrame join_frame() {
  OuterFrame::Join j;
  j.room_id = "AAECAwQFBgcICQoL";
  j.role = vp::Role::Cli;
  // One key fills all four fields; its 32 bytes are all different, since 97 is odd.
  vp::Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 97);
  j.device_pubkey = k;
  j.pairing_token_proof = k;
  j.relay_admission = k;
  j.connection_salt = k;
  j.supports_join_accepted = true;
  return OuterFrame{j};
}

// The frame must be encodable, as the first result is dereferenced unchecked. That untimed encode
// gives the full frame size, so throughput counts the fields around the payload too.
void encode(benchmark::State& state, const OuterFrame& f) {
  const std::size_t size = vp::encode_frame(f)->size();
  for (auto _ : state) {
    auto bytes = vp::encode_frame(f);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Encodes once up front, so only decoding is timed, over the same bytes each iteration.
void decode(benchmark::State& state, const OuterFrame& f) {
  const auto bytes = *vp::encode_frame(f);
  for (auto _ : state) {
    auto frame = vp::decode_frame(bytes);
    if (!frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The temporary frame lives until encode returns, so the reference it takes stays valid throughout
// the loop.
void BM_EncodeDataFrame64K(benchmark::State& s) {
  encode(s, data_frame());
}
void BM_DecodeDataFrame64K(benchmark::State& s) {
  decode(s, data_frame());
}
void BM_EncodeJoinFrame(benchmark::State& s) {
  encode(s, join_frame());
}
void BM_DecodeJoinFrame(benchmark::State& s) {
  decode(s, join_frame());
}

}  // namespace

BENCHMARK(BM_EncodeDataFrame64K);
BENCHMARK(BM_DecodeDataFrame64K);
BENCHMARK(BM_EncodeJoinFrame);
BENCHMARK(BM_DecodeJoinFrame);
BENCHMARK_MAIN();
