// A whole sealed session step beside the AEAD it is built on, in one run: encode_wire (write the
// message, predict the frame, seal into the frame, write its head, check the prediction) and
// decode (nonce and sequence checks, kind trial, read the message) of 1 KiB and 64 KiB
// end-to-end messages, next to OpenSSL's bare ChaCha20-Poly1305 over payloads of the same size
// (one context reused, output preallocated). Throughput counts the bytes of the encoded message.
//
// The rows, by the message they carry (the name's middle part):
//   patch_title  terminal_patch_v2, the first kind of the trial order, with one set_title
//                operation whose text is the bulk: writing it is little more than a copy and
//                reading it one UTF-8 check and copy, so the ratio to the bare AEAD shows the
//                session's own cost as far as any patch can. These are the rows the target is
//                about.
//   input_event  input_event_v2 carrying raw bytes, the second kind of the trial order: opening
//                pays one failed tag check (terminal_patch_v2) before its own.
//   patch_cells  terminal_patch_v2 carrying put_cells runs: the screen's hot path, where writing
//                and reading the cell records costs more than the sealing.
// MessageWrite and MessageRead write and read the same messages alone (into a kept buffer, as
// the session writes; reading includes dropping the message, as the session's caller does), so
// that a session row minus the bare AEAD and the message's own cost is what the session adds.
// Opening goes through successive frames of the app, as a receiver does: a batch of frames
// holding about 64 KiB of ciphertext (at least 8), opened in turn, then a fresh session for the
// next pass over them (its cost included); SessionOpenFromWire adds decode_frame of the WebSocket
// message.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "protocol/encoded_len.hpp"
#include "relay/secure/secure_session.hpp"

namespace {

using namespace velomink;
using protocol::PlainMsg;
using relay::secure::SecureSession;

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

enum Payload : int { kPatchTitle, kInputEvent, kPatchCells };

// A message whose encoding is exactly `size` bytes, its bulk `n` bytes made by `make`.
template <class Make>
PlainMsg message_of_size(std::size_t size, Make make) {
  std::size_t n = size;
  for (;;) {
    PlainMsg m = make(n);
    const std::size_t len = protocol::plain_msg_encoded_len(m);
    if (len == size) return m;
    n -= len - size;  // the header only shrinks as the body does
  }
}

PlainMsg patch_title(std::size_t size) {
  return message_of_size(size, [](std::size_t n) {
    protocol::TerminalPatchV2 patch{"run-1", 3, 100, 101, {}, std::nullopt, {}};
    std::string title(n, ' ');
    for (std::size_t i = 0; i < n; ++i) title[i] = static_cast<char>('a' + i * 7 % 26);
    patch.ops.push_back(protocol::PatchOp{protocol::PatchOp::SetTitle{std::move(title)}});
    return PlainMsg{std::move(patch)};
  });
}

PlainMsg input_event(std::size_t size) {
  return message_of_size(size, [](std::size_t n) {
    protocol::InputEventV2 ev{"ios-1", 42, base::Bytes(n)};
    for (std::size_t i = 0; i < n; ++i) ev.bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return PlainMsg{std::move(ev)};
  });
}

// One put_cells operation whose encoding is at least `size` bytes (runs of eight cells are
// added until it is).
PlainMsg patch_cells(std::size_t size) {
  protocol::TerminalPatchV2 patch{"run-1", 3, 100, 101, {}, std::nullopt, {}};
  protocol::PatchOp::PutCells put{4, 0, {}};
  static constexpr std::string_view kText[] = {"a", "b", "Z", "0", "=", " "};
  for (std::uint32_t run = 0;; ++run) {
    patch.ops.assign(1, protocol::PatchOp{put});
    if (protocol::plain_msg_encoded_len(PlainMsg{patch}) >= size) return PlainMsg{patch};
    protocol::CellRun cells{run % 5, {}};
    for (std::size_t i = 0; i < 8; ++i)
      cells.cells.push_back(
          protocol::TerminalCell{std::string(kText[(run + i) % std::size(kText)]), 1});
    put.cells.push_back(std::move(cells));
  }
}

const PlainMsg& message(Payload kind, std::int64_t size) {
  static const std::array<std::array<PlainMsg, 2>, 3> all{{
      {patch_title(1024), patch_title(64 * 1024)},
      {input_event(1024), input_event(64 * 1024)},
      {patch_cells(1024), patch_cells(64 * 1024)},
  }};
  return all[kind][size == 1024 ? 0 : 1];
}

void count_bytes(benchmark::State& state, const PlainMsg& m) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * protocol::plain_msg_encoded_len(m)));
}

void BM_SessionSeal(benchmark::State& state, Payload kind) {
  const PlainMsg& m = message(kind, state.range(0));
  SecureSession s(kRoom, bench_keys());
  for (auto _ : state) {
    auto wire = s.encode_wire(protocol::Direction::CliToApp, m, kLimit);
    if (!wire) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(wire);
  }
  count_bytes(state, m);
}

void BM_MessageWrite(benchmark::State& state, Payload kind) {
  const PlainMsg& m = message(kind, state.range(0));
  base::Bytes out;
  for (auto _ : state) {
    out.clear();
    protocol::msgpack::VecWriter w{protocol::msgpack::VecSink(out)};
    protocol::serialize(w, m);
    if (!w.ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes(state, m);
}

void BM_MessageRead(benchmark::State& state, Payload kind) {
  const PlainMsg& m = message(kind, state.range(0));
  const base::Bytes encoded = protocol::serialize(m).value();
  for (auto _ : state) {
    auto read = protocol::decode_plain_msg(encoded);
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  count_bytes(state, m);
}

// The app's next frames of one batch, decoded from the wire.
std::vector<protocol::OuterFrame> app_frames(const PlainMsg& m) {
  const std::size_t batch = std::max<std::size_t>(8, 65536 / protocol::plain_msg_encoded_len(m));
  SecureSession app(kRoom, bench_keys(), protocol::Role::App);
  std::vector<protocol::OuterFrame> frames;
  for (std::size_t i = 0; i < batch; ++i)
    frames.push_back(
        protocol::decode_frame(app.encode_wire(protocol::Direction::AppToCli, m, kLimit).value())
            .value());
  return frames;
}

void BM_SessionOpen(benchmark::State& state, Payload kind) {
  const PlainMsg& m = message(kind, state.range(0));
  const auto frames = app_frames(m);
  std::size_t next = 0;
  // Each pass opens the batch in a new session (sequence numbers from 1 again; a session cannot
  // be assigned, and a rekey to the same keys is refused).
  std::optional<SecureSession> s(std::in_place, kRoom, bench_keys());
  for (auto _ : state) {
    if (next == frames.size()) {
      s.emplace(kRoom, bench_keys());
      next = 0;
    }
    auto opened = s->decode(frames[next++]);
    if (!opened || !*opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  count_bytes(state, m);
}

// The same from the WebSocket messages' bytes: decode_frame first.
void BM_SessionOpenFromWire(benchmark::State& state, Payload kind) {
  const PlainMsg& m = message(kind, state.range(0));
  std::vector<base::Bytes> wires;
  for (const auto& f : app_frames(m)) wires.push_back(protocol::encode_frame(f).value());
  std::size_t next = 0;
  std::optional<SecureSession> s(std::in_place, kRoom, bench_keys());
  for (auto _ : state) {
    if (next == wires.size()) {
      s.emplace(kRoom, bench_keys());
      next = 0;
    }
    auto frame = protocol::decode_frame(wires[next++]);
    auto opened = s->decode(*frame);
    if (!opened || !*opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  count_bytes(state, m);
}

// OpenSSL's ChaCha20-Poly1305 alone over `size` bytes, with associated data of the size the
// session binds.
class BareAead {
 public:
  explicit BareAead(std::size_t size)
      : in_(size, 0x5a),
        out_(size + 16),
        nonce_(crypto::build_nonce(crypto::Direction::cli_to_app, 7)),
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
    if (EVP_CipherInit_ex2(ctx_, nullptr, keys_.keys[0].data(), nonce_.data(), enc ? 1 : 0,
                           nullptr) != 1)
      return false;
    if (!enc && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, aad_.data(), static_cast<int>(aad_.size())) != 1)
      return false;
    if (EVP_CipherUpdate(ctx_, to, &len, from, n) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, to + len, &len) != 1) return false;
    return !enc || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  }

  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  crypto::SessionKeys keys_ = bench_keys();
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

}  // namespace

BENCHMARK(BM_BareSeal)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionSeal, patch_title, kPatchTitle)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionSeal, input_event, kInputEvent)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionSeal, patch_cells, kPatchCells)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_BareOpen)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionOpen, patch_title, kPatchTitle)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionOpen, input_event, kInputEvent)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionOpen, patch_cells, kPatchCells)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_SessionOpenFromWire, patch_title, kPatchTitle)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageWrite, patch_title, kPatchTitle)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageWrite, input_event, kInputEvent)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageWrite, patch_cells, kPatchCells)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageRead, patch_title, kPatchTitle)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageRead, input_event, kInputEvent)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_CAPTURE(BM_MessageRead, patch_cells, kPatchCells)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
