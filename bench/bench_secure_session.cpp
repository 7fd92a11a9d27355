// A whole sealed session step beside the AEAD it is built on, in one run: encode_wire (write the
// message, predict the frame, seal, encode the frame, check the prediction) and decode (nonce
// and sequence checks, kind trial, read the message) of 1 KiB and 64 KiB end-to-end messages,
// next to OpenSSL's bare ChaCha20-Poly1305 over payloads of the same size (one context, output
// preallocated). Throughput counts the bytes of the encoded message.
//
// Two message kinds: input_event_v2 carrying raw bytes (writing and reading is little more than
// a copy, so the ratio shows the session's own cost) and terminal_patch_v2 carrying cells (the
// screen's hot path, where the record machine's cost shows too). Both are near the front of the
// kind trial order, as the frequent kinds are.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "cli/secure_session.hpp"
#include "protocol/encoded_len.hpp"

namespace {

using namespace velomink;
using cli::secure::SecureSession;
using protocol::PlainMsg;

const std::string kRoom = "K7Q2M9XW4RT8ZP3A";
constexpr std::size_t kLimit = 1'048'576;

crypto::SessionKeys bench_keys() {
  crypto::SessionKeys keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.keys[0][i] = static_cast<std::uint8_t>(3 * i + 1);
    keys.keys[1][i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return keys;
}

// An input event whose encoding is exactly `size` bytes.
PlainMsg input_of_size(std::size_t size) {
  protocol::InputEventV2 ev{"ios-1", 42, {}};
  std::size_t n = size;
  for (;;) {
    ev.bytes.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) ev.bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::size_t len = protocol::plain_msg_encoded_len(PlainMsg{ev});
    if (len == size) return PlainMsg{ev};
    n -= len - size;  // the header only shrinks as the body does
  }
}

// A patch of one put_cells operation whose encoding is at least `size` bytes (runs of eight
// cells are added until it is).
PlainMsg patch_of_size(std::size_t size) {
  protocol::TerminalPatchV2 patch{"run-1", 3, 100, 101, {}, std::nullopt, {}};
  protocol::PatchOp::PutCells put{4, 0, {}};
  static constexpr std::string_view kText[] = {"a", "b", "Z", "0", "=", " "};
  for (std::uint32_t run = 0;; ++run) {
    patch.ops.assign(1, protocol::PatchOp{put});
    if (protocol::plain_msg_encoded_len(PlainMsg{patch}) >= size) return PlainMsg{patch};
    protocol::CellRun cells{run % 5, {}};
    for (std::size_t i = 0; i < 8; ++i)
      cells.cells.push_back(protocol::TerminalCell{std::string(kText[(run + i) % std::size(kText)]), 1});
    put.cells.push_back(std::move(cells));
  }
}

const PlainMsg& message(int kind, std::size_t size) {
  static const PlainMsg in_1k = input_of_size(1024);
  static const PlainMsg in_64k = input_of_size(64 * 1024);
  static const PlainMsg patch_1k = patch_of_size(1024);
  static const PlainMsg patch_64k = patch_of_size(64 * 1024);
  if (kind == 0) return size == 1024 ? in_1k : in_64k;
  return size == 1024 ? patch_1k : patch_64k;
}

void BM_SessionSeal(benchmark::State& state) {
  const PlainMsg& m = message(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  SecureSession s(kRoom, bench_keys());
  for (auto _ : state) {
    auto wire = s.encode_wire(protocol::Direction::CliToApp, m, kLimit);
    if (!wire) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::plain_msg_encoded_len(m)));
}

// Opening the decoded frame of the app's next message; each iteration opens it in a fresh
// session, as the first frame of a direction.
void BM_SessionOpen(benchmark::State& state) {
  const PlainMsg& m = message(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  SecureSession app(kRoom, bench_keys(), protocol::Role::App);
  const auto frame = protocol::decode_frame(app.encode_wire(protocol::Direction::AppToCli, m, kLimit).value()).value();
  for (auto _ : state) {
    SecureSession s(kRoom, bench_keys());
    auto opened = s.decode(frame);
    if (!opened || !*opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::plain_msg_encoded_len(m)));
}

// The same from the WebSocket message's bytes: decode_frame first.
void BM_SessionOpenFromWire(benchmark::State& state) {
  const PlainMsg& m = message(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  SecureSession app(kRoom, bench_keys(), protocol::Role::App);
  const auto wire = app.encode_wire(protocol::Direction::AppToCli, m, kLimit).value();
  for (auto _ : state) {
    SecureSession s(kRoom, bench_keys());
    auto frame = protocol::decode_frame(wire);
    auto opened = s.decode(*frame);
    if (!opened || !*opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::plain_msg_encoded_len(m)));
}

// OpenSSL's ChaCha20-Poly1305 alone over `size` bytes, with associated data of the size the
// session binds.
class BareAead {
 public:
  explicit BareAead(std::size_t size)
      : in_(size, 0x5a), out_(size + 16), nonce_(crypto::build_nonce(crypto::Direction::cli_to_app, 7)),
        aad_(crypto::build_aad(base::as_bytes(kRoom), crypto::Direction::cli_to_app, 7,
                               base::as_bytes("terminal_patch_v2"))) {
    EVP_EncryptInit_ex2(ctx_, cipher_, nullptr, nullptr, nullptr);
  }
  ~BareAead() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  BareAead(const BareAead&) = delete;
  BareAead& operator=(const BareAead&) = delete;

  // Seals in_ into out_ (ciphertext and tag), or opens out_ back into in_.
  bool seal() { return run(true, in_.data(), out_.data()); }
  bool open() { return run(false, out_.data(), in_.data()); }

 private:
  bool run(bool enc, const std::uint8_t* from, std::uint8_t* to) {
    const int n = static_cast<int>(in_.size());
    std::uint8_t* tag = out_.data() + in_.size();
    int len = 0;
    if (EVP_CipherInit_ex2(ctx_, nullptr, bench_keys().keys[0].data(), nonce_.data(), enc ? 1 : 0, nullptr) != 1)
      return false;
    if (!enc && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, aad_.data(), static_cast<int>(aad_.size())) != 1) return false;
    if (EVP_CipherUpdate(ctx_, to, &len, from, n) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, to + len, &len) != 1) return false;
    return !enc || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }

  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  base::Bytes in_;
  base::Bytes out_;
  crypto::Nonce nonce_;
  base::Bytes aad_;
};

void BM_BareSeal(benchmark::State& state) {
  BareAead aead(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (!aead.seal()) state.SkipWithError("seal failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareOpen(benchmark::State& state) {
  BareAead aead(static_cast<std::size_t>(state.range(0)));
  aead.seal();
  for (auto _ : state)
    if (!aead.open()) state.SkipWithError("open failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Arguments: message kind (0 input_event_v2, 1 terminal_patch_v2), encoded message size.
void message_args(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (int size : {1024, 64 * 1024}) b->Args({kind, size});
}

}  // namespace

BENCHMARK(BM_BareSeal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SessionSeal)->Apply(message_args);
BENCHMARK(BM_BareOpen)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SessionOpen)->Apply(message_args);
BENCHMARK(BM_SessionOpenFromWire)->Apply(message_args);
BENCHMARK_MAIN();
