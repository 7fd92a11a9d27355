// Sealing and opening one message through the channel's encrypt/decrypt, beside the library's
// bare ChaCha20-Poly1305 on the same sizes (one reused context, preallocated output), so the
// cost of the composition shows as the ratio of the two.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string_view>

#include "crypto/crypto.hpp"

namespace {

using namespace velomink;
using crypto::Direction;

// The room and the kind both go into the associated data (see build_aad in Bare), so their lengths
// are part of what each seal and open authenticates beside the payload.
constexpr std::string_view kRoom = "K7Q2M9XW4RT8ZP3A";
constexpr std::string_view kKind = "terminal_patch_v2";

// Two fixed, distinct 32-byte keys: keys[0] holds 0x00 to 0x1f and keys[1] holds 0x80 to 0x9f.
// With nothing random in them, every run works on the same input.
crypto::SessionKeys bench_keys() {
  crypto::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(i);
    keys.keys[1][i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return keys;
}

// Byte i is i * 31 cut to 8 bits: 0, 31, 62 and so on, with index 9 giving 279 - 256 = 23. As 31
// is odd, the pattern repeats only after 256 bytes.
base::Bytes payload(std::size_t n) {
  base::Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31);
  return p;
}

void BM_Encrypt(benchmark::State& state) {
  const auto keys = bench_keys();
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 1;
  for (auto _ : state) {
    // The number moves on with every message, as a sender's would, so no two iterations seal under
    // the same one.
    auto sealed = crypto::encrypt(keys, Direction::cli_to_app, base::as_bytes(kRoom), seq++,
                                  base::as_bytes(kKind), pt);
    benchmark::DoNotOptimize(sealed);
  }
  // Counts payload bytes only; the tag and the associated data are left out here and in the bare
  // runs, so the rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
  const auto keys = bench_keys();
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  const auto sealed = crypto::encrypt(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9,
                                      base::as_bytes(kKind), pt)
                          .value();
  for (auto _ : state) {
    // Direction, room, number and kind must equal those used for sealing, or the tag check fails.
    // The sealed message is only read, so one serves every iteration.
    auto opened = crypto::decrypt(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9,
                                  base::as_bytes(kKind), sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One failed trial of a receiver that guesses the kind: only the tag is checked.
void BM_DecryptWrongKind(benchmark::State& state) {
  const auto keys = bench_keys();
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  const auto sealed = crypto::encrypt(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9,
                                      base::as_bytes(kKind), pt)
                          .value();
  const std::string_view other = "input_event_v2";
  for (auto _ : state) {
    auto opened = crypto::decrypt(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9,
                                  base::as_bytes(other), sealed);
    // Success is the error here: the message was sealed under kKind, and the kind is
    // authenticated.
    if (opened) state.SkipWithError("opened under the wrong kind");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A receiver's kind trial on a message of the second kind tried: one failed tag check, then the
// open, into a kept buffer. Beside BM_Decrypt it shows what the failed trial costs.
void BM_KindTrialSecondKind(benchmark::State& state) {
  const auto keys = bench_keys();
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  const auto sealed = crypto::encrypt(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9,
                                      base::as_bytes("input_event_v2"), pt)
                          .value();
  base::Bytes out;
  for (auto _ : state) {
    // Built inside the loop, so the trial's setup is paid once per message and counted in the
    // time.
    crypto::KindTrial trial(keys, Direction::app_to_cli, base::as_bytes(kRoom), 9, sealed);
    // The order matters: the first open has to fail for || to go on to the second, which has to
    // succeed. An iteration without an error therefore always runs both.
    if (trial.open(base::as_bytes(kKind), out) ||
        !trial.open(base::as_bytes("input_event_v2"), out))
      state.SkipWithError("trial failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The library's AEAD alone: same key, nonce and associated data sizes, output preallocated.
struct Bare {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  crypto::SessionKeys keys = bench_keys();
  crypto::Nonce nonce = crypto::build_nonce(Direction::cli_to_app, 9);
  base::Bytes aad =
      crypto::build_aad(base::as_bytes(kRoom), Direction::cli_to_app, 9, base::as_bytes(kKind));
  // Selects the cipher once, without key or nonce; run() then passes a null cipher to keep it and
  // sets only those two. The member initialisers have filled ctx and cipher before this body runs.
  Bare() { EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr); }
  ~Bare() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  // Seals or opens `in` into `out`, which needs room for in.size() bytes. `tag` is 16 bytes,
  // written when sealing and read when opening. False means that a library call failed, a tag
  // mismatch included.
  bool run(bool enc, const base::Bytes& in, std::uint8_t* out, std::uint8_t* tag) {
    int n = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, keys.keys[0].data(), nonce.data(), enc ? 1 : 0, nullptr) !=
        1)
      return false;
    // When opening, the expected tag has to be in place before the final call, which compares it.
    if (!enc && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
    // A null output marks these bytes as associated data; they have to go in before the payload.
    if (EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
    // Adds no output for this stream cipher; it completes the tag when sealing and checks it when
    // opening.
    if (EVP_CipherFinal_ex(ctx, out + n, &n) != 1) return false;
    // The tag can be read only after the final call. An open stops at !enc and returns true.
    return !enc || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }
};

void BM_BareOpenSslSeal(benchmark::State& state) {
  Bare bare;
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  // Ciphertext first, then the 16-byte tag: for 1,024 bytes of payload the tag starts at offset
  // 1,024 of 1,040.
  base::Bytes out(pt.size() + 16);
  for (auto _ : state) {
    if (!bare.run(true, pt, out.data(), out.data() + pt.size())) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareOpenSslOpen(benchmark::State& state) {
  Bare bare;
  const auto pt = payload(static_cast<std::size_t>(state.range(0)));
  base::Bytes sealed(pt.size() + 16);
  // Sealed once outside the timed loop, then split into ciphertext and tag, since run() takes them
  // apart.
  bare.run(true, pt, sealed.data(), sealed.data() + pt.size());
  const base::Bytes ct(sealed.begin(), sealed.end() - 16);
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + pt.size(), 16);
  base::Bytes out(pt.size());
  for (auto _ : state) {
    if (!bare.run(false, ct, out.data(), tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each channel benchmark has the same two sizes as its bare counterpart, 1 KiB and 64 KiB: the
// small one shows the fixed cost per message, the large one the cost per byte.
BENCHMARK(BM_Encrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_BareOpenSslSeal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Decrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_BareOpenSslOpen)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_DecryptWrongKind)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_KindTrialSecondKind)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
