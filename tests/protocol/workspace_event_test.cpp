// Workspace event envelope, the "kind"/"value" tagging and the four event contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/encoding.hpp"
#include "protocol/msgpack_test.hpp"
#include "protocol/workspace/event.hpp"

namespace mp = velomink::protocol::msgpack;
using velomink::base::Bytes;
using velomink::protocol::GitProgressEvent;
using velomink::protocol::WorkspaceEvent;
using velomink::protocol::WorkspaceEventEnvelope;
using Ev = WorkspaceEvent;

namespace {

using msgpack_test::hx;
// Failed comparisons of wire bytes go through this so that they print as hex text. The result is
// lowercase with no spaces, which is why short expectations are written as "ccc8" and the long
// ones pass through hx and back.
std::string hex(const Bytes& b) {
  return velomink::base::hex_encode(b);
}

// MessagePack input built piece by piece, each piece in its shortest form.
class In {
 public:
  // Writes the header alone. The caller must append n keys and n values itself, and nothing here
  // checks that they follow, so a case can also stop early or hold the wrong thing. Like its
  // siblings it returns the builder, which lets one chain read in wire order.
  In& map(std::size_t n) {
    return put([&](auto& w) { w.map_header(n); });
  }
  // As with map, the count is only announced; the n elements are whatever pieces the caller
  // appends next.
  In& arr(std::size_t n) {
    return put([&](auto& w) { w.array_header(n); });
  }
  In& str(std::string_view s) {
    return put([&](auto& w) { w.str(s); });
  }
  In& uint(std::uint64_t v) {
    return put([&](auto& w) { w.uint(v); });
  }
  In& sint(std::int64_t v) {
    return put([&](auto& w) { w.sint(v); });
  }
  In& nil() {
    return put([&](auto& w) { w.nil(); });
  }
  In& boolean(bool v) {
    return put([&](auto& w) { w.boolean(v); });
  }
  // For bytes the writer would not produce, such as zero as "cd 0000" instead of one byte, a key
  // given as bin, or the broken text "a1 ff". Spaces between byte pairs are optional.
  In& hex(std::string_view h) { return raw(hx(h)); }
  // Inserts bytes that are already encoded, with no header of their own, so a finished value can
  // be nested inside a larger map or array.
  In& raw(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // The conversion copies the buffer. A chain that starts from a temporary In therefore leaves an
  // independent Bytes behind when the expression ends, even though the chained calls return
  // references to that temporary.
  operator Bytes() const { return out_; }  // NOLINT: builders convert freely

 private:
  // Makes a new writer over the same buffer for each piece. The sink appends, so pieces line up
  // one after another, and no writer has to know how many entries an earlier header announced.
  template <class Fn>
  In& put(Fn&& fn) {
    mp::VecWriter w{mp::VecSink(out_)};
    fn(w);
    return *this;
  }
  Bytes out_;
};

// Uses EXPECT and an empty fallback because ASSERT needs a function returning void. A failed
// encode is recorded here, and the caller then compares against no bytes.
template <class T>
Bytes enc(const T& v) {
  auto b = mp::encode(v);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Folds a result into one string, so a table can state success ("ok") and an exact error text in
// the same column. The value itself has to be compared separately.
template <class T>
std::string text_of(const mp::DecodeResult<T>& r) {
  return r ? "ok" : r.error().text();
}
mp::DecodeResult<Ev> read_event(const Bytes& in) {
  return mp::decode<Ev>(in);
}

// Wraps one event content in the variant and the event around it. It takes GitProgressEvent, which
// is declared outside WorkspaceEvent, as well as the nested contents.
template <class A>
Ev ev(A a) {
  return Ev{Ev::Variant(std::move(a))};
}

// {"kind": kind, "value": value} or, buffered, {"value": value, "kind": kind}.
enum class Order { KindFirst, ValueFirst };
// Inserts value unchecked, so it may be of the wrong type for the kind. With the kind first the
// reader knows which content to parse when it reaches the value; with the value first it must hold
// the value until the kind arrives, which exercises different code and sometimes gives a different
// error.
Bytes event_map(Order o, std::string_view kind, const Bytes& value) {
  if (o == Order::KindFirst) return In().map(2).str("kind").str(kind).str("value").raw(value);
  return In().map(2).str("value").raw(value).str("kind").str(kind);
}

// Both optional fields are set here, so the golden bytes show them as real values and not as nil.
const GitProgressEvent kProgress{"Pull-1", "completed", "done", 100, true, true};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing.

TEST(WorkspaceEventGolden, EnvelopeAndContents) {
  // Project ab, event 7, git_status_changed f0: 79 bytes.
  const WorkspaceEventEnvelope status{"ab", 7, ev(Ev::GitStatusChanged{"f0"})};
  // Read in order: 83 opens a map of three, aa and a9 head the 10 and 9 letter keys, 07 is the
  // event number in one byte, 82 opens the event map, b2 heads the 18 letters of the kind, and 81
  // opens the content with its single field.
  const Bytes golden =
      hx("83 aa 70 72 6f 6a 65 63 74 5f 69 64 a2 61 62 a9 65 76 65 6e 74 5f 73 65 71 07 a5 65 76 65"
         "6e 74 82 a4 6b 69 6e 64 b2 67 69 74 5f 73 74 61 74 75 73 5f 63 68 61 6e 67 65 64 a5 76 61"
         "6c 75 65 81 ab 66 69 6e 67 65 72 70 72 69 6e 74 a2 66 30");
  // Guards the hand-written literal: a dropped or doubled byte pair stops the test here, before it
  // shows up as a confusing mismatch in the comparisons below.
  ASSERT_EQ(golden.size(), 79u);
  EXPECT_EQ(hex(enc(status)), hex(golden));
  EXPECT_EQ(mp::encoded_len(status), golden.size());
  // Decodes the literal and not the encoder's output, so a mistake shared by writer and reader
  // cannot cancel itself out.
  auto back = mp::decode<WorkspaceEventEnvelope>(golden);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, status);

  // Event 300 and a shell_exit without a code.
  const Bytes exit = enc(WorkspaceEventEnvelope{"ab", 300, ev(Ev::ShellExit{"s", std::nullopt})});
  // 300 is above 255 and so takes the two-byte form cd 01 2c. The absent code is still written, as
  // the key followed by c0, which is why the content map announces two entries.
  EXPECT_EQ(hex(exit), hex(In().map(3)
                               .str("project_id")
                               .str("ab")
                               .str("event_seq")
                               .hex("cd 01 2c")
                               .str("event")
                               .map(2)
                               .str("kind")
                               .str("shell_exit")
                               .str("value")
                               .map(2)
                               .str("shell_id")
                               .str("s")
                               .hex("a4 63 6f 64 65 c0")));

  // The largest event number.
  const Bytes max = enc(WorkspaceEventEnvelope{"", std::numeric_limits<std::uint64_t>::max(),
                                               ev(Ev::GitStatusChanged{""})});
  // The value 2^64 - 1 needs the cf marker with eight bytes. Empty texts do not drop their fields:
  // the keys stay and their values are empty strings.
  EXPECT_EQ(hex(max), hex(In().map(3)
                              .str("project_id")
                              .str("")
                              .str("event_seq")
                              .hex("cf ff ff ff ff ff ff ff ff")
                              .str("event")
                              .map(2)
                              .str("kind")
                              .str("git_status_changed")
                              .str("value")
                              .map(1)
                              .str("fingerprint")
                              .str("")));

  // A progress event: six entries, percent 100 as one byte.
  EXPECT_EQ(
      hex(enc(kProgress)),
      hex(hx("86 ac 6f 70 65 72 61 74 69 6f 6e 5f 69 64 a6 50 75 6c 6c 2d 31 a5 70 68 61 73 65"
             "a9 63 6f 6d 70 6c 65 74 65 64 a7 6d 65 73 73 61 67 65 a4 64 6f 6e 65 a7 70 65 72"
             "63 65 6e 74 64 a9 63 6f 6d 70 6c 65 74 65 64 c3 a7 73 75 63 63 65 73 73 c3")));

  // The entry points of the end-to-end message: same bytes, same count, reader left after it.
  Bytes out;
  mp::VecWriter w{mp::VecSink(out)};
  WorkspaceEventEnvelope::write(w, status);
  EXPECT_EQ(out, golden);
  // The counting writer runs through the same write function as the real one but keeps only a
  // length, so the count and encoded_size must both come to the 79 bytes written.
  mp::CountWriter c{mp::CountSink()};
  WorkspaceEventEnvelope::write(c, status);
  EXPECT_EQ(mp::count_result(c), golden.size());
  EXPECT_EQ(WorkspaceEventEnvelope::encoded_size(status), golden.size());
  // Adds a byte that does not belong to the envelope. read_map has to stop exactly at the end of
  // its map and leave that byte for its caller, so the position must be 79 and not 80.
  Bytes followed = golden;
  followed.push_back(0x00);
  mp::Reader r(followed);
  auto read = WorkspaceEventEnvelope::read_map(r);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, status);
  EXPECT_EQ(r.position(), golden.size());
}

// Pins the exact bytes of single values by cutting them out of a full encoding, since the choice
// of integer form depends on the size and sign of the number.
TEST(WorkspaceEventGolden, IntegerAndByteForms) {
  // The value after the key, for percent, code and bytes.
  auto percent = [](std::optional<std::uint8_t> p) {
    // The three texts are empty so that they cannot contain the key being searched for.
    GitProgressEvent e{"", "", "", p, false, std::nullopt};
    const Bytes b = enc(e);
    // The key is searched for together with its string header, and the value starts right after
    // it.
    const Bytes key = In().str("percent");
    auto at = std::search(b.begin(), b.end(), key.begin(), key.end()) +
              static_cast<std::ptrdiff_t>(key.size());
    const Bytes completed = In().str("completed");
    // Fields are written in declaration order, so the next key, "completed", marks where the
    // percent value ends. The slice is one byte for 100, two for 200 and the single nil byte when
    // there is no percent.
    auto end = std::search(at, b.end(), completed.begin(), completed.end());
    return hex(Bytes(at, end));
  };
  EXPECT_EQ(percent(100), "64");
  EXPECT_EQ(percent(200), "ccc8");
  EXPECT_EQ(percent(std::nullopt), "c0");

  auto code = [](std::optional<std::int32_t> c) {
    // The code is the last field of the content, so here the value simply runs to the end of the
    // bytes.
    const Bytes b = enc(Ev::ShellExit{"s", c});
    const Bytes key = In().str("code");
    auto at = std::search(b.begin(), b.end(), key.begin(), key.end()) +
              static_cast<std::ptrdiff_t>(key.size());
    return hex(Bytes(at, b.end()));
  };
  // The shortest form wins, with non-negative numbers in the unsigned family. -1 fits the one-byte
  // negative form; 128 no longer fits seven bits and becomes cc 80; -200 is below -128, so it
  // takes two bytes, 65536 - 200 = 65336 = ff38. The largest i32 is written as ce, not as a signed
  // number.
  EXPECT_EQ(code(-1), "ff");
  EXPECT_EQ(code(128), "cc80");
  EXPECT_EQ(code(-200), "d1ff38");
  EXPECT_EQ(code(std::numeric_limits<std::int32_t>::min()), "d280000000");
  EXPECT_EQ(code(std::numeric_limits<std::int32_t>::max()), "ce7fffffff");
  EXPECT_EQ(code(std::nullopt), "c0");

  // Bytes: bin when there are any, the empty array otherwise; the empty form reads back on both
  // paths, the bin only when "kind" comes first.
  const Ev empty = ev(Ev::ShellOutput{"s", 1, {}});
  const Ev some = ev(Ev::ShellOutput{"s", 1, {0x1b, 0x5b}});
  // The bytes field comes last in the content and the content last in the event, so the final byte
  // is the whole value: an array header with no elements.
  EXPECT_EQ(enc(empty).back(), 0x90);
  const Bytes some_bytes = enc(some);
  // Marker c4, length 2, then the two bytes themselves.
  EXPECT_EQ(hex(Bytes(some_bytes.end() - 4, some_bytes.end())), "c4021b5b");
  // Encodes the content without its kind and value wrapper, so the same content can be put back
  // into an event map in either order.
  const Bytes empty_content = enc(std::get<Ev::ShellOutput>(empty.value));
  const Bytes some_content = enc(std::get<Ev::ShellOutput>(some.value));
  for (auto order : {Order::KindFirst, Order::ValueFirst}) {
    auto r = read_event(event_map(order, "shell_output", empty_content));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, empty);
  }
  EXPECT_EQ(text_of(read_event(event_map(Order::KindFirst, "shell_output", some_content))), "ok");
  // A held value keeps a bin as a byte array, and the bytes field asks a held value for a
  // sequence. Non-empty output therefore reads only when the kind comes first, while the empty
  // array reads in both orders.
  EXPECT_EQ(text_of(read_event(event_map(Order::ValueFirst, "shell_output", some_content))),
            "invalid type: byte array, expected a sequence");
}

// ---------------------------------------------------------------------------------------------
// Reading the envelope.

TEST(WorkspaceEventEnvelopeRead, FormsAndRefusals) {
  // One valid event shared by the cases below, so what differs between them is the envelope around
  // it.
  const Bytes event = In().map(2)
                          .str("kind")
                          .str("git_status_changed")
                          .str("value")
                          .map(1)
                          .str("fingerprint")
                          .str("F");
  // Each accepted form has to read as this same value, which is why the table stores no value per
  // case.
  const WorkspaceEventEnvelope want{"P", 7, ev(Ev::GitStatusChanged{"F"})};
  struct Case {
    const char* what;
    Bytes in;
    // Either "ok" or the complete error text; the comparison is exact, so wording and quoting
    // count.
    std::string expect;
  };
  // In the mixed-key case 2 names the event by position, the bin spells project_id, 3 is past the
  // last field and is skipped with its nested value, and the eight-byte 1 names event_seq. A name
  // and its position are the same field, so giving both is a duplicate. A bad value is reported as
  // soon as it is read, before absent fields are looked for. A bin is read as a list of small
  // integers, so its byte 01 arrives as the project_id and is refused.
  const std::vector<Case> cases = {
      {"keys reordered",
       In().map(3).str("event").raw(event).str("event_seq").uint(7).str("project_id").str("P"),
       "ok"},
      {"keys by position, bin and unknown",
       In().map(4)
           .uint(2)
           .raw(event)
           .hex("c4 0a 70726f6a6563745f6964")
           .str("P")
           .uint(3)
           .map(1)
           .str("x")
           .arr(0)
           .hex("cf 0000000000000001")
           .uint(7),
       "ok"},
      {"array", In().arr(3).str("P").uint(7).raw(event), "ok"},
      {"array of two", In().arr(2).str("P").uint(7),
       "invalid length 2, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"array of four", In().arr(4).str("P").uint(7).raw(event).nil(),
       "array had incorrect length, expected 3"},
      {"negative event_seq", In().map(1).str("event_seq").sint(-1),
       "invalid value: integer `-1`, expected u64"},
      {"empty map", In().map(0), "missing field `project_id`"},
      {"missing event_seq", In().map(2).str("project_id").str("P").str("event").raw(event),
       "missing field `event_seq`"},
      {"missing event", In().map(2).str("project_id").str("P").str("event_seq").uint(7),
       "missing field `event`"},
      {"project_id twice", In().map(2).str("project_id").str("P").uint(0).str("P"),
       "duplicate field `project_id`"},
      {"nil key", In().map(1).nil().nil(), "invalid type: unit value, expected field identifier"},
      {"float key", In().map(1).hex("cb 0000000000000000").nil(),
       "invalid type: floating point `0.0`, expected field identifier"},
      {"empty bin", In().hex("c4 00"),
       "invalid length 0, expected struct WorkspaceEventEnvelope with 3 elements"},
      {"bin", In().hex("c4 01 01"), "invalid type: integer `1`, expected a string"},
      {"nil", In().nil(), "invalid type: unit value, expected struct WorkspaceEventEnvelope"},
      {"string", In().str("P"),
       "invalid type: string \"P\", expected struct WorkspaceEventEnvelope"},
  };
  // Uses EXPECT and not ASSERT, so one wrong case does not hide the ones after it; the case's
  // label tells them apart.
  for (const auto& c : cases) {
    auto r = mp::decode<WorkspaceEventEnvelope>(c.in);
    EXPECT_EQ(text_of(r), c.expect) << c.what;
    // An error result holds no value to compare, and an unexpected error has already been reported
    // by the text comparison.
    if (r) {
      EXPECT_EQ(*r, want) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The "kind"/"value" tagging.

TEST(WorkspaceEventTagging, KeysFormsAndKinds) {
  // The content map alone. The cases place it before, after or without its kind.
  const Bytes fp = In().map(1).str("fingerprint").str("F");
  const Ev changed = ev(Ev::GitStatusChanged{"F"});
  // The names stand in the order of their indexes, so 0 is git_progress and 3 is shell_exit. A
  // kind may be given either way, and 4 is the first index refused.
  const std::string four =
      "one of `git_progress`, `git_status_changed`, `shell_output`, `shell_exit`";
  struct Case {
    const char* what;
    Bytes in;
    std::string expect;
    // Filled for the accepted cases only; the refused ones leave it empty because there is nothing
    // to compare.
    std::optional<Ev> want;
  };
  // Position 0 stands for the kind and 1 for the value, so the trailing pair 0, 1 in one case is a
  // second kind. Key 7 is unknown and skipped, but -1 and false are of types that cannot be a key.
  // A kind may also be a one-entry map from its name to nil, though not in the array form. In a
  // bin the first byte is the kind and the second the value: c4 02 01 00 picks git_status_changed
  // and then finds the integer 0 where its map should be.
  const std::vector<Case> cases = {
      {"kind first", event_map(Order::KindFirst, "git_status_changed", fp), "ok", changed},
      {"value first", event_map(Order::ValueFirst, "git_status_changed", fp), "ok", changed},
      {"extra entries anywhere",
       In().map(4)
           .str("x")
           .map(1)
           .str("y")
           .arr(1)
           .nil()
           .str("value")
           .raw(fp)
           .uint(7)
           .nil()
           .str("kind")
           .str("git_status_changed"),
       "ok", changed},
      {"integer keys for tag, content and field",
       In().map(2).uint(0).str("git_status_changed").uint(1).map(1).uint(0).str("F"), "ok",
       changed},
      {"kind by index",
       In().map(2).str("kind").uint(3).str("value").map(1).str("shell_id").str("s"), "ok",
       ev(Ev::ShellExit{"s", std::nullopt})},
      {"kind as one-entry map",
       In().map(2)
           .str("kind")
           .map(1)
           .str("shell_exit")
           .nil()
           .str("value")
           .map(1)
           .str("shell_id")
           .str("s"),
       "ok", ev(Ev::ShellExit{"s", std::nullopt})},
      {"kind without value",
       In().map(1).str("kind").str("git_progress"),
       "missing field `value`",
       {}},
      {"value without kind", In().map(1).str("value").map(0), "missing field `kind`", {}},
      {"empty map", In().map(0), "missing field `kind`", {}},
      {"kind twice",
       In().map(2).str("kind").str("shell_exit").str("kind").str("shell_exit"),
       "duplicate field `kind`",
       {}},
      {"value twice after both",
       In().map(3).str("kind").str("git_status_changed").str("value").raw(fp).str("value").raw(fp),
       "duplicate field `value`",
       {}},
      {"value twice before kind",
       In().map(3).str("value").raw(fp).str("value").raw(fp).str("kind").str("git_status_changed"),
       "duplicate field `value`",
       {}},
      {"kind again after both",
       In().map(3).str("value").raw(fp).str("kind").str("git_status_changed").uint(0).uint(1),
       "duplicate field `kind`",
       {}},
      {"key -1",
       In().map(1).sint(-1).nil(),
       "invalid type: integer `-1`, expected \"kind\", \"value\", or other ignored fields",
       {}},
      {"key false",
       In().map(1).boolean(false).nil(),
       "invalid type: boolean `false`, expected \"kind\", \"value\", or other ignored fields",
       {}},
      {"kind 4",
       In().map(1).str("kind").uint(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4",
       {}},
      {"kind in another case",
       In().map(1).str("kind").str("Git_progress"),
       "unknown variant `Git_progress`, expected " + four,
       {}},
      {"kind nil",
       In().map(1).str("kind").nil(),
       "invalid type: unit value, expected variant identifier",
       {}},
      {"kind -1",
       In().map(1).str("kind").sint(-1),
       "invalid type: integer `-1`, expected variant identifier",
       {}},
      {"kind map of two",
       In().map(1).str("kind").map(2).str("shell_exit").nil().str("x").nil(),
       "array had incorrect length, expected 2",
       {}},
      {"kind map with a value",
       In().map(1).str("kind").map(1).str("shell_exit").uint(1),
       "wrong msgpack marker FixPos(1)",
       {}},
      {"array", In().arr(2).str("git_status_changed").raw(fp), "ok", changed},
      {"array by index", In().arr(2).uint(1).raw(fp), "ok", changed},
      {"array with positional content",
       In().arr(2).str("git_status_changed").arr(1).str("F"),
       "invalid type: sequence, expected struct variant WorkspaceEvent::GitStatusChanged",
       {}},
      {"array of one",
       In().arr(1).str("git_status_changed"),
       "invalid length 1, expected adjacently tagged enum WorkspaceEvent",
       {}},
      {"empty array",
       In().arr(0),
       "invalid length 0, expected adjacently tagged enum WorkspaceEvent",
       {}},
      {"array of three",
       In().arr(3).str("git_status_changed").raw(fp).nil(),
       "array had incorrect length, expected 2",
       {}},
      {"array with a map kind",
       In().arr(2).map(1).str("shell_exit").nil().map(1).str("shell_id").str("s"),
       "invalid type: map, expected variant identifier",
       {}},
      {"empty bin",
       In().hex("c4 00"),
       "invalid length 0, expected adjacently tagged enum WorkspaceEvent",
       {}},
      {"bin first byte 4",
       In().hex("c4 02 04 00"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4",
       {}},
      {"bin one byte",
       In().hex("c4 01 02"),
       "invalid length 1, expected adjacently tagged enum WorkspaceEvent",
       {}},
      {"bin status",
       In().hex("c4 02 01 00"),
       "invalid type: integer `0`, expected struct variant WorkspaceEvent::GitStatusChanged",
       {}},
      {"bin progress",
       In().hex("c4 02 00 05"),
       "invalid type: integer `5`, expected struct GitProgressEvent",
       {}},
      {"string",
       In().str("x"),
       "invalid type: string \"x\", expected adjacently tagged enum WorkspaceEvent",
       {}},
      {"integer",
       In().uint(0),
       "invalid type: integer `0`, expected adjacently tagged enum WorkspaceEvent",
       {}},
  };
  for (const auto& c : cases) {
    auto r = read_event(c.in);
    EXPECT_EQ(text_of(r), c.expect) << c.what;
    // A case that was expected to fail but reads has no value to compare; its text mismatch is the
    // report, and testing want first avoids reading an empty optional.
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The contents, read with "kind" first (direct) and "value" first (buffered).

TEST(WorkspaceEventContents, DirectAndBufferedPaths) {
  // One encoded text used for the three string fields of a progress event, which keeps those cases
  // short.
  const Bytes x = In().str("X");
  struct Case {
    const char* what;
    std::string kind;
    // The encoded content only; the loop wraps it in both orders under the same kind.
    Bytes value;
    // The outcome when the kind comes first, and also the buffered outcome wherever that column
    // holds "=".
    std::string direct;
    std::string buffered;  // "=" when the same
    // One value serves both paths, since they may differ in what they accept but not in what an
    // accepted content means.
    std::optional<Ev> want;
  };
  // What a progress event reads as when percent and success are nil, or when a map leaves them
  // out.
  const Ev bare_progress = ev(GitProgressEvent{"X", "X", "X", std::nullopt, false, std::nullopt});
  // The two columns differ where holding the value changes what the field reader sees. A bin is a
  // positional form for a direct progress event but a byte array once held, and text that is not
  // UTF-8 is held as a byte array too. Positions as uint 8 or uint 64 keys work on both paths,
  // while uint 16 and uint 32 ones are refused when held. A content of seven elements fails on
  // both, with different wording. The map-only contents refuse arrays either way.
  const std::vector<Case> cases = {
      // git_progress: map and array forms.
      {"progress as array", "git_progress",
       In().arr(6).raw(x).raw(x).raw(x).nil().boolean(false).nil(), "ok", "=", bare_progress},
      {"progress without percent and success", "git_progress",
       In().map(4)
           .str("operation_id")
           .raw(x)
           .str("phase")
           .raw(x)
           .str("message")
           .raw(x)
           .str("completed")
           .boolean(false),
       "ok", "=", bare_progress},
      {"progress without completed",
       "git_progress",
       In().map(3).str("operation_id").raw(x).str("phase").raw(x).str("message").raw(x),
       "missing field `completed`",
       "=",
       {}},
      {"progress without phase and completed",
       "git_progress",
       In().map(2).str("operation_id").raw(x).str("message").raw(x),
       "missing field `phase`",
       "=",
       {}},
      {"progress of five elements",
       "git_progress",
       In().arr(5).raw(x).raw(x).raw(x).nil().boolean(false),
       "invalid length 5, expected struct GitProgressEvent with 6 elements",
       "=",
       {}},
      {"progress of three elements: the optional elements are required",
       "git_progress",
       In().arr(3).raw(x).raw(x).raw(x),
       "invalid length 3, expected struct GitProgressEvent with 6 elements",
       "=",
       {}},
      {"progress of seven elements",
       "git_progress",
       In().arr(7).raw(x).raw(x).raw(x).nil().boolean(false).nil().nil(),
       "array had incorrect length, expected 6",
       "invalid length 7, expected 6 elements in sequence",
       {}},
      {"progress as empty bin",
       "git_progress",
       In().hex("c4 00"),
       "invalid length 0, expected struct GitProgressEvent with 6 elements",
       "invalid type: byte array, expected struct GitProgressEvent",
       {}},
      {"progress as bin",
       "git_progress",
       In().hex("c4 01 00"),
       "invalid type: integer `0`, expected a string",
       "invalid type: byte array, expected struct GitProgressEvent",
       {}},
      {"progress as string",
       "git_progress",
       x,
       "invalid type: string \"X\", expected struct GitProgressEvent",
       "=",
       {}},
      {"percent 256",
       "git_progress",
       In().map(1).str("percent").uint(256),
       "invalid value: integer `256`, expected u8",
       "=",
       {}},
      {"percent -1",
       "git_progress",
       In().map(1).str("percent").sint(-1),
       "invalid value: integer `-1`, expected u8",
       "=",
       {}},
      {"success 1",
       "git_progress",
       In().map(1).str("success").uint(1),
       "invalid type: integer `1`, expected a boolean",
       "=",
       {}},
      {"completed twice",
       "git_progress",
       In().map(2).str("completed").boolean(true).uint(4).boolean(true),
       "duplicate field `completed`",
       "=",
       {}},
      {"progress field key as uint 16", "git_progress",
       In().map(6)
           .hex("cd 0000")
           .raw(x)
           .str("phase")
           .raw(x)
           .str("message")
           .raw(x)
           .str("percent")
           .nil()
           .str("completed")
           .boolean(false)
           .str("success")
           .nil(),
       "ok", "invalid type: integer `0`, expected field identifier", bare_progress},
      {"progress message as invalid UTF-8 text",
       "git_progress",
       In().map(1).str("message").hex("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid value: byte array, expected a string",
       {}},
      // The three map-only contents.
      {"status as array",
       "git_status_changed",
       In().arr(1).str("F"),
       "invalid type: sequence, expected struct variant WorkspaceEvent::GitStatusChanged",
       "=",
       {}},
      {"status as nil",
       "git_status_changed",
       In().nil(),
       "invalid type: unit value, expected struct variant WorkspaceEvent::GitStatusChanged",
       "=",
       {}},
      {"status without fingerprint",
       "git_status_changed",
       In().map(0),
       "missing field `fingerprint`",
       "=",
       {}},
      {"output as array",
       "shell_output",
       In().arr(3).str("s").uint(1).arr(0),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellOutput",
       "=",
       {}},
      {"output as bin",
       "shell_output",
       In().hex("c4 01 00"),
       "invalid type: byte array, expected struct variant WorkspaceEvent::ShellOutput",
       "=",
       {}},
      {"output without output_seq",
       "shell_output",
       In().map(1).str("shell_id").str("s"),
       "missing field `output_seq`",
       "=",
       {}},
      {"output without bytes",
       "shell_output",
       In().map(2).str("shell_id").str("s").str("output_seq").uint(1),
       "missing field `bytes`",
       "=",
       {}},
      {"output_seq -1",
       "shell_output",
       In().map(1).str("output_seq").sint(-1),
       "invalid value: integer `-1`, expected u64",
       "=",
       {}},
      {"bytes element 256",
       "shell_output",
       In().map(1).str("bytes").arr(1).uint(256),
       "invalid value: integer `256`, expected u8",
       "=",
       {}},
      {"bytes as array", "shell_output",
       In().map(3)
           .str("shell_id")
           .str("s")
           .str("output_seq")
           .uint(2)
           .str("bytes")
           .arr(2)
           .uint(104)
           .uint(105),
       "ok", "=", ev(Ev::ShellOutput{"s", 2, {104, 105}})},
      {"bytes as bin", "shell_output",
       In().map(3)
           .str("shell_id")
           .str("s")
           .str("output_seq")
           .uint(2)
           .str("bytes")
           .hex("c4 02 6869"),
       "ok", "invalid type: byte array, expected a sequence",
       ev(Ev::ShellOutput{"s", 2, {104, 105}})},
      {"output keys by uint 8 and uint 64 position", "shell_output",
       In().map(3).hex("cc 00").str("s").hex("cf 0000000000000001").uint(2).uint(2).arr(0), "ok",
       "=", ev(Ev::ShellOutput{"s", 2, {}})},
      {"output key by uint 32 position", "shell_output",
       In().map(3).hex("ce 00000000").str("s").uint(1).uint(2).uint(2).arr(0), "ok",
       "invalid type: integer `0`, expected field identifier", ev(Ev::ShellOutput{"s", 2, {}})},
      {"exit without code", "shell_exit", In().map(1).str("shell_id").str("s"), "ok", "=",
       ev(Ev::ShellExit{"s", std::nullopt})},
      {"exit code nil", "shell_exit", In().map(2).str("code").nil().str("shell_id").str("s"), "ok",
       "=", ev(Ev::ShellExit{"s", std::nullopt})},
      {"exit code -2147483648", "shell_exit",
       In().map(2).str("shell_id").str("s").str("code").sint(-2147483648LL), "ok", "=",
       ev(Ev::ShellExit{"s", std::numeric_limits<std::int32_t>::min()})},
      {"exit code 2147483648",
       "shell_exit",
       In().map(2).str("shell_id").str("s").str("code").uint(2147483648ULL),
       "invalid value: integer `2147483648`, expected i32",
       "=",
       {}},
      {"exit code a string",
       "shell_exit",
       In().map(2).str("shell_id").str("s").str("code").str("1"),
       "wrong msgpack marker FixStr(1)",
       "invalid type: string \"1\", expected i32",
       {}},
      {"exit without shell_id",
       "shell_exit",
       In().map(1).str("code").uint(0),
       "missing field `shell_id`",
       "=",
       {}},
      {"exit shell_id twice",
       "shell_exit",
       In().map(2).str("shell_id").str("s").str("shell_id").str("s"),
       "duplicate field `shell_id`",
       "=",
       {}},
      {"exit key nil",
       "shell_exit",
       In().map(1).nil().nil(),
       "invalid type: unit value, expected field identifier",
       "=",
       {}},
      {"exit as array",
       "shell_exit",
       In().arr(2).str("s").nil(),
       "invalid type: sequence, expected struct variant WorkspaceEvent::ShellExit",
       "=",
       {}},
      {"exit as a string",
       "shell_exit",
       In().str("s"),
       "invalid type: string \"s\", expected struct variant WorkspaceEvent::ShellExit",
       "=",
       {}},
  };
  for (const auto& c : cases) {
    auto d = read_event(event_map(Order::KindFirst, c.kind, c.value));
    auto b = read_event(event_map(Order::ValueFirst, c.kind, c.value));
    EXPECT_EQ(text_of(d), c.direct) << c.what << " (kind first)";
    // Resolves the "=" shorthand, so that a case with one outcome states it once and is still
    // checked on both paths.
    EXPECT_EQ(text_of(b), c.buffered == "=" ? c.direct : c.buffered) << c.what << " (value first)";
    // The two results are tested separately because some contents, such as output bytes given as
    // bin, read on one path and are refused on the other.
    if (c.want) {
      if (d) {
        EXPECT_EQ(*d, *c.want) << c.what;
      }
      if (b) {
        EXPECT_EQ(*b, *c.want) << c.what;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Generated events of the four kinds: counted as written, read back on the direct path, and
// on the buffered path unless the content holds a bin.

namespace {

// Draws event values that favour the sizes where the encoding changes form. The generator is
// seeded by the caller and the draws follow a fixed order, so a failing round comes back on the
// next run.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must not be zero, as the remainder would then be undefined; the slight
  // bias of the remainder does not matter here.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // The lengths sit at the string header changes: 31 is the last that fits the one-byte header, 32
  // needs one length byte and 256 needs two. The multi-byte text checks that headers count bytes,
  // not characters.
  std::string text() {
    static const std::vector<std::string> fixed = {"",
                                                   "Fetch-1700000000000",
                                                   "[Push] FAILED \xc2\xb7 remote rejected",
                                                   std::string(31, 'a'),
                                                   std::string(32, 'b'),
                                                   std::string(256, 'c')};
    // About one text in 25 is 65536 to 65599 bytes long, just past what a two-byte length can
    // hold. Keeping these rare keeps the test quick.
    if (below(25) == 0) return std::string(65536 + below(64), 'L');
    return fixed[below(fixed.size())];
  }
  // The edge values come mostly in pairs, the last number of one integer form and the first of the
  // next: 127 and 128, 255 and 256, 65535 and 65536, then the step past 32 bits.
  std::uint64_t u64() {
    static const std::vector<std::uint64_t> edges = {0,
                                                     1,
                                                     127,
                                                     128,
                                                     255,
                                                     256,
                                                     65535,
                                                     65536,
                                                     4294967295ULL,
                                                     4294967296ULL,
                                                     std::numeric_limits<std::uint64_t>::max()};
    // A third of the draws take all 64 random bits, which nearly always need the longest form; the
    // others come from the edges.
    return below(3) == 0 ? rng_() : edges[below(edges.size())];
  }
  // A third of the draws have no percent. 127 and 128 lie on either side of the one-byte form, and
  // values over 100 are included because the field accepts any u8.
  std::optional<std::uint8_t> percent() {
    static const std::vector<std::uint8_t> edges = {0, 1, 100, 127, 128, 255};
    if (below(3) == 0) return std::nullopt;
    return edges[below(edges.size())];
  }
  // The negative edges are -32 and -33, -128 and -129, -32768 and -32769. The positive ones follow
  // the unsigned steps, because non-negative codes are written in the unsigned forms. A quarter of
  // the draws have no code.
  std::optional<std::int32_t> code() {
    static const std::vector<std::int32_t> edges = {std::numeric_limits<std::int32_t>::min(),
                                                    -32769,
                                                    -32768,
                                                    -129,
                                                    -128,
                                                    -33,
                                                    -32,
                                                    -1,
                                                    0,
                                                    1,
                                                    127,
                                                    128,
                                                    255,
                                                    256,
                                                    65535,
                                                    65536,
                                                    std::numeric_limits<std::int32_t>::max()};
    if (below(4) == 0) return std::nullopt;
    return edges[below(edges.size())];
  }
  // Gives absent, true and false with about equal chance, so that the nil form is covered as often
  // as the two real values.
  std::optional<bool> flag() {
    const auto k = below(3);
    if (k == 0) return std::nullopt;
    return k == 1;
  }
  // One draw in six is empty and is written as an array, one in six has 256 to 70255 bytes and so
  // needs a two or four-byte length, and the rest have 1 to 40 bytes with a one-byte length.
  Bytes bytes() {
    const auto k = below(6);
    Bytes b(k == 0 ? 0 : k == 1 ? 256 + below(70000) : 1 + below(40));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  // The case numbers must follow the order of the variant's alternatives, which the test asserts.
  // The braces matter as well: they evaluate the draws from left to right, whereas the order of
  // function call arguments is unspecified and could change the events between compilers.
  Ev event(std::size_t kind) {
    switch (kind) {
      case 0:
        return ev(GitProgressEvent{text(), text(), text(), percent(), below(2) == 1, flag()});
      case 1:
        return ev(Ev::GitStatusChanged{text()});
      case 2:
        return ev(Ev::ShellOutput{text(), u64(), bytes()});
      default:
        return ev(Ev::ShellExit{text(), code()});
    }
  }

 private:
  // The only state that changes between calls. Adding or removing a draw anywhere shifts every
  // value generated after it.
  std::mt19937_64 rng_;
};

// Encodes whichever alternative is held, without the kind and value around it, ready to be put
// into an event map with the value first.
Bytes content_of(const Ev& e) {
  return std::visit([](const auto& c) { return enc(c); }, e.value);
}

}  // namespace

TEST(WorkspaceEventProperty, EveryKindCountsWritesAndReadsBack) {
  // A constant seed, so each run checks the same 320 events: 80 rounds of four kinds.
  Gen g(0x7773657674ULL);
  for (int round = 0; round < 80; ++round) {
    for (std::size_t kind = 0; kind < 4; ++kind) {
      const WorkspaceEventEnvelope e{g.text(), g.u64(), g.event(kind)};
      // Ties the generator's switch to the variant's order. If the two drifted apart, the loop
      // would no longer be covering the kind it says it is.
      ASSERT_EQ(e.event.index(), kind);
      Bytes out;
      mp::VecWriter w{mp::VecSink(out)};
      WorkspaceEventEnvelope::write(w, e);
      // The size is worked out separately from the writing, so the two must agree at every header
      // change that the generator picks.
      EXPECT_EQ(WorkspaceEventEnvelope::encoded_size(e), out.size()) << e.event.kind_name();
      EXPECT_EQ(mp::encoded_len(e.event), enc(e.event).size());
      // Whatever the values, the envelope is a map of three entries, so its first byte never
      // changes.
      EXPECT_EQ(out[0], 0x83);
      mp::Reader r(out);
      auto back = WorkspaceEventEnvelope::read_map(r);
      // ASSERT ends the whole test here, because the next line reads the value that a failed
      // result does not have.
      ASSERT_TRUE(back.has_value()) << e.event.kind_name() << ": " << back.error().text();
      EXPECT_EQ(*back, e);
      EXPECT_EQ(r.remaining(), 0u);

      // The event map: two entries, "kind" first; its content read after a buffered "value".
      const Bytes event = enc(e.event);
      // Six bytes are one for the map header, one for the string header and four for "kind".
      // Writing the kind first is what lets a reader take the direct path.
      EXPECT_EQ(hex(Bytes(event.begin(), event.begin() + 6)), hex(In().map(2).str("kind")));
      // Null for the other three kinds, so the condition below tests the pointer before it looks
      // at the bytes.
      const auto* out_event = std::get_if<Ev::ShellOutput>(&e.event.value);
      auto swapped =
          read_event(event_map(Order::ValueFirst, e.event.kind_name(), content_of(e.event)));
      // Only shell output that has bytes contains a bin, which a held value refuses. Empty output
      // was written as an array and has to read back like the other kinds.
      if (out_event && !out_event->bytes.empty()) {
        EXPECT_EQ(text_of(swapped), "invalid type: byte array, expected a sequence");
      } else {
        ASSERT_TRUE(swapped.has_value()) << swapped.error().text();
        EXPECT_EQ(*swapped, e.event);
      }
    }
  }
}
