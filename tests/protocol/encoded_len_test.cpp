// Encoded-length prediction: the data frame's length from its parts, the message counter's
// fixed values, and a property over generated messages of all 23 kinds: the count equals the
// written length, the written bytes read back as the message, and the predicted data frame
// equals the encoded one.
#include "protocol/encoded_len.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/terminal/codec.hpp"
#include "protocol/terminal_test_support.hpp"

namespace velomink::protocol::test {

namespace {

// Expected answer for a ciphertext too long for msgpack's 32-bit length field, so an impossible
// frame compares larger than any real size instead of wrapping to a small one.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// Matches fixed byte arrays of any length, so one branch of fill covers nonces and keys alike.
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};
// The second half is only evaluated when the first holds, so a type without a usable value member
// gives false instead of a compile error. std::optional fails the first half because its value is
// a member function.
template <class T>
concept HoldsVariant = requires(T& t) {
  t.value;
}
&&mp::detail::is_std_variant<decltype(T::value)>::value;

}  // namespace

// A seeded generator of wire values, driven by the records' own field tables, so that every
// record, list and enumeration of the message set gets values without a hand-written maker per
// type. Integers come from the format boundaries, texts and byte vectors from the header
// boundaries, lists are short, optionals are absent half of the time.
class WireGen {
 public:
  // The same seed gives the same values on every platform: the standard fixes the output of
  // mt19937_64, and the draws below use plain arithmetic on it rather than the library's
  // distributions, whose results may differ.
  explicit WireGen(std::uint64_t seed) : rng_(seed) {}

  // The first matching branch wins, so their order matters. The special overloads come first and
  // override the generic handling, bool and Bytes come before the integer and vector branches that
  // could otherwise take them, and the record branch is last. An overload of special takes a
  // non-const reference, so no converted temporary can select it by accident.
  template <class T>
  void fill(T& v) {
    if constexpr (requires { special(v); }) {
      special(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (mp::WireInteger<T>) {
      v = integer<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      v = bytes();
    } else if constexpr (is_byte_array<T>::value) {
      for (auto& b : v) b = static_cast<std::uint8_t>(pick(256));
    } else if constexpr (is_optional<T>::value) {
      if (coin()) {
        v.reset();
      } else {
        v.emplace();
        fill(*v);
      }
    } else if constexpr (is_vector<T>::value) {
      // Lists hold 0 to 3 elements, or 0 to 1 once depth_ is above 3. Together with the
      // half-absent optionals this keeps nested records from growing without limit.
      v.resize(pick(depth_ > 3 ? 2 : 4));
      ++depth_;
      for (auto& x : v) fill(x);
      --depth_;
    } else if constexpr (std::is_enum_v<T>) {
      // The cast relies on the enumerators being numbered from 0 without gaps, in step with the
      // variants table. Another numbering needs its own special overload.
      v = static_cast<T>(pick(mp::EnumTraits<T>::variants.size()));
    } else if constexpr (mp::detail::is_std_variant<T>::value) {
      fill_variant(v);
    } else if constexpr (HoldsVariant<T>) {
      fill_variant(v.value);
    } else if constexpr (mp::detail::is_unit_alternative<T>) {
      // nothing to fill
    } else if constexpr (std::is_same_v<T, PatchRow>) {
      // Half the rows packed, as the terminal mirror sends them.
      TerminalRow row;
      fill(row);
      if (coin()) {
        v = PatchRow(std::make_shared<const PackedRow>(PackedRow::pack(row)));
      } else {
        v = PatchRow(std::move(row));
      }
    } else {
      // A new type that fits no branch stops the build here. It needs either a field table or a
      // special overload.
      static_assert(mp::WireRecord<T>, "no way to generate this type");
      // Each field descriptor carries a pointer to its member as a static constant, and the comma
      // fold fills the fields from left to right. Reordering a field table therefore changes the
      // values that a seed produces.
      std::apply([&](const auto&... f) { (fill(v.*(std::decay_t<decltype(f)>::member)), ...); },
                 mp::record_spec<T>().fields);
    }
  }

  template <class T>
  T make() {
    T v = blank<T>();
    fill(v);
    return v;
  }

  // A value to fill in. (A record whose alternatives are declared inside it, FilePreview, has
  // no default constructor with this compiler: it starts from its first alternative.)
  template <class T>
  static T blank() {
    // Tests whether T{} compiles and, if not, builds the value around its first alternative. The
    // content is only a starting point, since the callers fill it afterwards.
    if constexpr (requires { T{}; }) {
      return T{};
    } else {
      static_assert(HoldsVariant<T>);
      using V = decltype(T::value);
      return T{V(std::in_place_index<0>, std::variant_alternative_t<0, V>{})};
    }
  }

  // Makes a message of the given kind, which must be below kPlainMsgKindCount. visit_index turns
  // the run-time number into a compile-time index, which emplace and get need; the alternative is
  // default-constructed and then filled.
  PlainMsg message(std::size_t kind) {
    PlainMsg m;
    mp::detail::visit_index<kPlainMsgKindCount>(kind, [&](auto I) {
      m.value.template emplace<I()>();
      fill(std::get<I()>(m.value));
    });
    return m;
  }

  // Returns 0 to n - 1. n must not be 0, as the remainder would then divide by zero.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool coin() { return (rng_() & 1) != 0; }

  // A signed type gets a negative boundary in about a quarter of the draws, a raw 64-bit number in
  // another quarter and a non-negative boundary in the rest. An unsigned type gets boundaries in
  // three quarters. Values outside T are clamped to its nearest limit, not truncated: for int32_t,
  // 0xffffffff becomes INT32_MAX and INT64_MIN becomes INT32_MIN.
  template <class T>
  T integer() {
    static constexpr std::uint64_t kBounds[] = {0,          1,          31,          127,   128,
                                                255,        256,        32767,       65535, 65536,
                                                0x7fffffff, 0xffffffff, 0x100000000, ~0ull};
    static constexpr std::int64_t kNegative[] = {-1,   -32,    -33,    -128,
                                                 -129, -32768, -32769, INT64_MIN};
    using L = std::numeric_limits<T>;
    const std::size_t choice = pick(4);
    // This is an ordinary if, so the body also compiles for unsigned types, where it is never
    // entered.
    if (std::is_signed_v<T> && choice == 0) {
      const std::int64_t n = kNegative[pick(std::size(kNegative))];
      return n < static_cast<std::int64_t>(L::min()) ? L::min() : static_cast<T>(n);
    }
    const std::uint64_t u = choice == 1 ? rng_() : kBounds[pick(std::size(kBounds))];
    // The comparison is made in 64 unsigned bits before the cast; casting first would wrap 65536
    // to 0 in a 16-bit field and lose the boundary.
    return u > static_cast<std::uint64_t>(L::max()) ? L::max() : static_cast<T>(u);
  }

  // Whole pieces are appended until the target is reached, so the text stays valid UTF-8 but may
  // overshoot by up to three bytes: with a target of 31, a four-byte piece added at 30 gives 34.
  // Below depth 2 only the targets 0, 1 and 5 are used.
  std::string text() {
    static constexpr std::size_t kLengths[] = {0, 1, 5, 31, 32, 255, 256};
    static constexpr std::string_view kPieces[] = {
        "a", "Z", "/", " ", "\xc3\xa9", "\xe7\x95\x8c", "\xf0\x9f\x99\x82"};
    const std::size_t n = kLengths[pick(depth_ > 2 ? 3 : std::size(kLengths))];
    std::string s;
    while (s.size() < n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  Bytes bytes() {
    // 255 and 256 lie on either side of the step from a one-byte to a two-byte length field, and 0
    // covers the empty vector.
    static constexpr std::size_t kLengths[] = {0, 1, 16, 255, 256, 1000};
    Bytes b(kLengths[pick(std::size(kLengths))]);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

 private:
  // Picks an alternative at random and starts it from blank, because an alternative need not be
  // default-constructible. The level is raised only while its content is filled, so siblings see
  // the same depth.
  template <class V>
  void fill_variant(V& v) {
    mp::detail::visit_index<std::variant_size_v<V>>(pick(std::variant_size_v<V>), [&](auto I) {
      v.template emplace<I()>(blank<std::variant_alternative_t<I(), V>>());
      ++depth_;
      fill(std::get<I()>(v));
      --depth_;
    });
  }

  // Types without a field table visible here: the session records (declared inside the
  // protocol library), the kinds without a record, and the one-member wrappers.
  void special(Capability& c) { c = static_cast<Capability>(pick(kCapabilityCount)); }
  void special(HelloV2& v) { fill(v.protocol_versions), fill(v.capabilities); }
  void special(HelloAckV2& v) { fill(v.selected_protocol_version), fill(v.capabilities); }
  void special(ProtocolRejectV2& v) { fill(v.reason), fill(v.supported_versions); }
  void special(CliStatus& v) {
    fill(v.cpu_percent_x10), fill(v.memory_bytes), fill(v.rx_bytes_per_sec),
        fill(v.tx_bytes_per_sec);
    fill(v.process_name), fill(v.collected_at_unix_ms);
  }
  void special(CliMetadata& v) { fill(v.project_path), fill(v.project_id); }
  // The code is optional, so about half of the generated exits carry none.
  void special(PlainMsg::ProcessExit& v) { fill(v.code); }
  void special(PlainMsg::Heartbeat&) {}
  void special(TerminalColor::Indexed& v) { fill(v.index); }
  void special(PatchOp::SetCursor& v) { fill(v.cursor); }
  void special(PatchOp::SetTitle& v) { fill(v.title); }
  void special(PatchOp::SetPalette& v) { fill(v.palette); }
  void special(PatchOp::SwitchAltScreen& v) { fill(v.active); }
  void special(ShellCreated& v) { fill(v.snapshot); }
  // A fragment lies inside its frame (the reader refuses anything else).
  void special(TerminalTranscriptFrameFragmentV2& v) {
    fill(v.frame_id);
    // The count has to be set before the index, which is drawn below it. Starting at 1 also keeps
    // pick from being called with 0.
    v.fragment_count = static_cast<std::uint32_t>(1 + pick(1000));
    v.fragment_index = static_cast<std::uint32_t>(pick(v.fragment_count));
  }

  std::mt19937_64 rng_;
  // Current nesting of lists and variants. Each raise is paired with a lowering, so it is back at
  // 0 between messages; text and the list branch of fill read it to shrink deep values.
  int depth_ = 0;
};

// Messages of every kind in turn, for the property below and the decoders' corruption test.
std::vector<PlainMsg> generated_plain_msgs(std::uint64_t seed, std::size_t count) {
  // One generator serves the whole run, so a message depends on the draws made for those before
  // it. A change to one kind's fields shifts the later messages too.
  WireGen gen(seed);
  std::vector<PlainMsg> out;
  out.reserve(count);
  // Cycling through the kinds spreads them evenly: 368 messages of 23 kinds give 16 of each.
  for (std::size_t i = 0; i < count; ++i) out.push_back(gen.message(i % kPlainMsgKindCount));
  return out;
}

namespace {

Nonce12 nonce_filled(std::uint8_t v) {
  Nonce12 n;
  n.fill(v);
  return n;
}

// The reference for the predictions: it really encodes a frame and measures it. The filler value
// does not matter, since a non-empty ciphertext is written as raw bytes. On failure the check is
// recorded and 0 returned, which matches no real frame.
std::size_t encoded_data_frame(std::string room, Direction d, std::uint64_t seq,
                               const Nonce12& nonce, std::size_t ciphertext_len) {
  auto bytes = encode_frame(
      OuterFrame{OuterFrame::Data{std::move(room), d, seq, nonce, Bytes(ciphertext_len, 0x5a)}});
  EXPECT_TRUE(bytes);
  return bytes ? bytes->size() : 0;
}

}  // namespace

TEST(OuterDataFrameEncodedLen, FixedValues) {
  const Nonce12 zero{};
  // The 73 bytes are the outer map and "data" (6), the inner map header (1), the five field names
  // (8, 10, 4, 6 and 11), and the values: room 1, direction 11, seq 1, nonce 13 and ciphertext 1.
  // An empty ciphertext is the single byte of an empty array, so 16 bytes with their two-byte
  // header give 73 - 1 + 18 = 90.
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, zero, 0), 73u);
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, zero, 16), 90u);
  EXPECT_EQ(outer_data_frame_encoded_len("K7Q2M9XW4RT8ZP3A", Direction::CliToApp, 0, zero, 16),
            106u);
  // The room adds 2 bytes and seq 300 takes 3 bytes instead of 1, so 90 + 2 + 2 = 94.
  EXPECT_EQ(outer_data_frame_encoded_len("r1", Direction::AppToCli, 300, zero, 16), 94u);
  EXPECT_EQ(encoded_data_frame("r1", Direction::AppToCli, 300, zero, 16), 94u);

  // Each part's growth at its format boundaries, from the 90-byte frame.
  const std::size_t base = 90;
  struct Seq {
    std::uint64_t seq;
    std::size_t size;
  };
  // The base already counts one byte for seq 0, hence the - 1. For 65536 the integer takes a
  // marker and four bytes, so the frame is 90 - 1 + 5 = 94.
  for (const Seq s : {Seq{127, 1}, Seq{128, 2}, Seq{255, 2}, Seq{256, 3}, Seq{65535, 3},
                      Seq{65536, 5}, Seq{0xffffffff, 5}, Seq{0x100000000, 9}, Seq{~0ull, 9}})
    EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, s.seq, zero, 16),
              base - 1 + s.size)
        << s.seq;

  // Nonce bytes are written as separate integers: 0x80 and 0xff need two bytes each, while 0x7f
  // still fits in one. That makes 2 bytes more than the zero nonce.
  Nonce12 mixed{};
  mixed[0] = 0x80;
  mixed[5] = 0x7f;
  mixed[11] = 0xff;
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, mixed, 16), base + 2);
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, nonce_filled(0x90), 16),
            base + 12);

  struct Len {
    std::size_t len;
    std::size_t size;
  };
  // Here size is header plus content: 255 bytes take a 2-byte header, 256 take 3 and 65536 take 5.
  // The - 1 removes the empty array's byte from the 73.
  for (const Len l :
       {Len{1, 3}, Len{255, 257}, Len{256, 259}, Len{65535, 65538}, Len{65536, 65541}})
    EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, zero, l.len),
              73 - 1 + l.size)
        << l.len;

  // Both direction names have ten letters, so the direction must not affect the length.
  EXPECT_EQ(outer_data_frame_encoded_len("r1", Direction::CliToApp, 9, mixed, 300),
            outer_data_frame_encoded_len("r1", Direction::AppToCli, 9, mixed, 300));
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, zero, std::size_t{1} << 32),
            kMax);
  // Adding the fixed parts to this length would overflow, so the sum has to saturate.
  EXPECT_EQ(outer_data_frame_encoded_len("", Direction::CliToApp, 0, zero, kMax), kMax);
}

TEST(OuterDataFrameEncodedLen, EqualsTheEncodedFrame) {
  WireGen gen(0x0dda7a);
  for (int i = 0; i < 300; ++i) {
    std::string room = gen.text();
    const Direction d = gen.coin() ? Direction::CliToApp : Direction::AppToCli;
    const auto seq = gen.integer<std::uint64_t>();
    Nonce12 nonce;
    gen.fill(nonce);
    static constexpr std::size_t kLens[] = {0, 1, 15, 16, 255, 256, 65535, 65536, 70000};
    const std::size_t len = kLens[gen.pick(std::size(kLens))];
    EXPECT_EQ(outer_data_frame_encoded_len(room, d, seq, nonce, len),
              encoded_data_frame(room, d, seq, nonce, len))
        << "room " << room.size() << " seq " << seq << " len " << len;
  }
}

TEST(PlainMsgEncodedLen, FixedValues) {
  // A kind without content is written as its bare name: one header byte and nine letters.
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::Heartbeat{}}), 10u);
  // The envelope takes 14 bytes and the record 7: a map header, "code" with its header (5) and a
  // one-byte value. An absent code is nil, also one byte, while 128, -129 and INT32_MAX take 2, 3
  // and 5.
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{0}}), 21u);
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{std::nullopt}}), 21u);
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{128}}), 22u);
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{-129}}), 23u);
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{INT32_MAX}}), 25u);

  // The counter form adds to a running total and follows the writer's configuration.
  mp::CountWriter named{mp::CountSink()};
  // Puts 22 bytes into the total beforehand, so a count that reset the sink would show.
  named.raw(Bytes(22, 0));
  ASSERT_TRUE(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{0}}, named));
  EXPECT_EQ(named.sink().total(), 22u + 21u);
  // With false the writer leaves out the field names. The exit loses the 5 bytes of "code", giving
  // 16, and the heartbeat then adds its unchanged 10 on the same counter.
  mp::CountWriter positional{mp::CountSink(), false};
  ASSERT_TRUE(plain_msg_encoded_len(PlainMsg{PlainMsg::ProcessExit{0}}, positional));
  EXPECT_EQ(positional.sink().total(), 16u);
  ASSERT_TRUE(plain_msg_encoded_len(PlainMsg{PlainMsg::Heartbeat{}}, positional));
  EXPECT_EQ(positional.sink().total(), 26u);

  // The envelope adds 2 + the name's length to the record: 22 for a snapshot, 19 for a patch,
  // 21 for a transcript chunk.
  const TerminalSnapshotV2 snapshot{};
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{snapshot}), 22 + encode(snapshot).size());
  const TerminalPatchV2 patch{};
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{patch}), 19 + encode(patch).size());
  // The patch's own length function must agree with the general one, envelope included.
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{patch}), terminal_patch_v2_encoded_len(patch));
  const TranscriptChunkV2 chunk{};
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{chunk}), 21 + encode(chunk).size());
  EXPECT_EQ(plain_msg_encoded_len(PlainMsg{chunk}),
            transcript_chunk_v2_parts_encoded_len("", std::nullopt, {}, {}));
}

TEST(PlainMsgEncodedLen, GeneratedMessagesOfEveryKindCountWriteAndReadBack) {
  const std::vector<PlainMsg> msgs = generated_plain_msgs(0x5eed, 23 * 16);
  std::array<int, kPlainMsgKindCount> seen{};
  WireGen frame_parts(7);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const PlainMsg& m = msgs[i];
    // Tallies by the index really held, so the final loop proves that the generator reached each
    // kind 16 times.
    ++seen[m.value.index()];
    auto bytes = serialize(m);
    ASSERT_TRUE(bytes) << m.kind_name() << " #" << i;
    EXPECT_EQ(plain_msg_encoded_len(m), bytes->size()) << m.kind_name() << " #" << i;

    auto back = decode_plain_msg(*bytes);
    ASSERT_TRUE(back) << m.kind_name() << " #" << i << ": " << back.error().text();
    // Compares values, not layouts: a row sent packed must equal whatever form the reader builds.
    EXPECT_EQ(*back, m) << m.kind_name() << " #" << i;

    // The positional configuration is counted by the same code.
    Bytes positional;
    // The writer fills positional through its sink, so the size is read only after serialize has
    // run.
    mp::VecWriter pw{mp::VecSink(positional), false};
    serialize(pw, m);
    mp::CountWriter pc{mp::CountSink(), false};
    ASSERT_TRUE(plain_msg_encoded_len(m, pc));
    EXPECT_EQ(pc.sink().total(), positional.size()) << m.kind_name() << " #" << i;

    // The frame that would carry it sealed (payload + tag).
    const std::string room = frame_parts.text();
    const auto seq = frame_parts.integer<std::uint64_t>();
    Nonce12 nonce;
    frame_parts.fill(nonce);
    EXPECT_EQ(
        outer_data_frame_encoded_len(room, Direction::CliToApp, seq, nonce, bytes->size() + 16),
        encoded_data_frame(room, Direction::CliToApp, seq, nonce, bytes->size() + 16))
        << m.kind_name() << " #" << i;
  }
  for (std::size_t k = 0; k < kPlainMsgKindCount; ++k)
    EXPECT_EQ(seen[k], 16) << kPlainMsgKindNames[k];
}

}  // namespace velomink::protocol::test
