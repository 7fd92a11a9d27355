// Workspace responses: envelope, result, kind tagging, errors and every result record, their
// exact bytes and their reading rules on the direct and the buffered path.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "protocol/msgpack_test.hpp"
#include "protocol/workspace/response.hpp"

namespace mp = velomink::protocol::msgpack;
using velomink::base::Bytes;
using namespace velomink::protocol;  // NOLINT: the records under test
using Resp = WorkspaceResponse;

namespace {

// Accepts the hex with or without spaces between the byte pairs, since the goldens below use both
// spellings. It is the one helper that can put down bytes the writer itself would not choose, such
// as `c1`, a marker that MessagePack never uses, or a signed encoding of a positive number.
Bytes h(std::string_view hex) {
  return msgpack_test::hx(hex);
}

// ---- input notation ---------------------------------------------------------------------------

template <class Fn>
Bytes put(Fn&& fn) {
  // The sink writes into `out`, so the buffer is declared before the writer and is returned after
  // `fn` has run. Each helper built on this yields the bytes of one value or one header, and `cat`
  // joins them into a message.
  Bytes out;
  mp::VecWriter w{mp::VecSink(out)};
  fn(w);
  return out;
}
Bytes s(std::string_view text) {
  return put([&](auto& w) { w.str(text); });
}
// The length comes from the view, not from a terminator. Input with a zero byte must therefore be
// passed as a `std::string` with its length: `bin(std::string("\x0e\x00", 2))` gives two content
// bytes, while the bare literal would stop after one.
Bytes bin(std::string_view bytes) {
  return put([&](auto& w) {
    w.bin_header(bytes.size());
    w.raw(velomink::base::as_bytes(bytes));
  });
}
// Goes through the writer, so the value takes its shortest encoding: `u(3)` is the single byte
// `03` and `u(300)` is `cd 01 2c`. Tests that need a wider encoding of a small number have to use
// `u16` or `h`.
Bytes u(std::uint64_t v) {
  return put([&](auto& w) { w.uint(v); });
}
Bytes i(std::int64_t v) {
  return put([&](auto& w) { w.sint(v); });
}
// Writes the uint 16 marker by hand with the high byte first, whatever the value: `u16(4)` is `cd
// 00 04`, where `u(4)` is just `04`. The buffered path treats this width differently for keys and
// kinds, and the writer would not produce it for a small number.
Bytes u16(std::uint16_t v) {
  return Bytes{0xcd, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Only the header is written, and nothing checks that `n` entries follow. Some error cases rely on
// that: they announce more entries than they supply, because the reader has to fail before it
// would get to the absent ones.
Bytes map(std::size_t n) {
  return put([&](auto& w) { w.map_header(n); });
}
// As with `map`, this is the header alone. The caller appends `n` complete values after it.
Bytes arr(std::size_t n) {
  return put([&](auto& w) { w.array_header(n); });
}
const Bytes kNil{0xc0};
const Bytes kTrue{0xc3};
const Bytes kFalse{0xc2};

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const Bytes& b) {
  return velomink::base::hex_encode(b);
}

// ---- writing and reading ----------------------------------------------------------------------

template <class T>
Bytes enc(const T& v, bool named = true) {
  // `named` selects the form of every record written through this writer: true gives a map with
  // field names, false gives an array of the values in field order. The result is returned even
  // when the `ok` check fails, so a caller still gets to compare bytes.
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out), named};
  mp::write(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}
// Runs the same `mp::write` as `enc` but over a sink that counts instead of storing. Comparing
// this with the length of the real bytes shows that a size worked out in advance matches what is
// then written.
template <class T>
std::size_t count(const T& v, bool named = true) {
  mp::Writer<mp::CountSink> w{mp::CountSink(), named};
  mp::write(w, v);
  return mp::count_result(w);
}

// Straight from the input; a successful read must use up the input.
template <class T>
mp::DecodeResult<T> direct(const Bytes& in) {
  // The position is checked only after success, because a failed read may stop anywhere in the
  // input. Without this check a reader that left an ignored key or a surplus array element behind
  // would still look correct.
  mp::Reader r(in);
  auto v = mp::Codec<T>::read(r);
  if (v) {
    EXPECT_EQ(r.position(), in.size()) << "bytes left after the value";
  }
  return v;
}
// Buffered whole first, then interpreted.
template <class T>
mp::DecodeResult<T> buffered(const Bytes& in) {
  // Input that cannot be buffered at all, for example because it is nested too deeply, fails here
  // with that error, before the codec of `T` sees anything. Everything else is judged by
  // `read_buffered`, whose rules and messages differ in places from those of `read`.
  mp::Reader r(in);
  auto b = mp::BufferedValue::read(r);
  if (!b) return mp::decode_fail(std::move(b).error());
  return mp::Codec<T>::read_buffered(b->root());
}
// Folds success and failure into one string, so that a case table needs a single `want` column. A
// case that expects an error also fails properly when the read unexpectedly succeeds, since "ok"
// then differs from the message.
template <class T>
std::string text(const mp::DecodeResult<T>& r) {
  return r ? std::string("ok") : r.error().text();
}
template <class T>
std::string direct_text(const Bytes& in) {
  return text(direct<T>(in));
}
template <class T>
std::string buffered_text(const Bytes& in) {
  return text(buffered<T>(in));
}

// Written as `golden`, counted as its length, read back unchanged on both paths.
template <class T>
void expect_golden(const T& v, const Bytes& golden) {
  // The bytes are compared as hex so that a mismatch prints readably. `golden`, not the output of
  // `enc`, is what gets read back, so a fault in the writer does not hide or distort the reading
  // half of the check.
  EXPECT_EQ(hex(enc(v)), hex(golden));
  EXPECT_EQ(count(v), golden.size());
  auto d = direct<T>(golden);
  // An `ASSERT` is needed before the dereference, as `*d` has no value after a failed read. In a
  // helper it leaves only the helper, so the calling test goes on with its next statement.
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(*d == v);
  auto b = buffered<T>(golden);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(*b == v);
}

// Reads as `want` on both paths.
template <class T>
void expect_reads(const Bytes& in, const T& want) {
  // The prefixes "direct" and "buffered" matter because both halves fail at the same place in this
  // helper. The trace set by the caller names the case but not the path.
  auto d = direct<T>(in);
  ASSERT_TRUE(d.has_value()) << "direct: " << d.error().text();
  EXPECT_TRUE(*d == want) << "direct";
  auto b = buffered<T>(in);
  ASSERT_TRUE(b.has_value()) << "buffered: " << b.error().text();
  EXPECT_TRUE(*b == want) << "buffered";
}
// Fails with `want` on both paths.
template <class T>
void expect_fails(const Bytes& in, const std::string& want) {
  // Only for errors whose wording is the same on both paths. Where the paths differ, the tests
  // call `direct_text` and `buffered_text` separately, each with its own message.
  EXPECT_EQ(direct_text<T>(in), want) << "direct";
  EXPECT_EQ(buffered_text<T>(in), want) << "buffered";
}

// The elements of the positional form of `v`, each as its own bytes.
template <class T>
std::vector<Bytes> elements_of(const T& v) {
  // Lets tests build shorter and longer arrays from real output instead of spelling out each
  // value. For `ArchiveEntry{"a/b", false, 7, 9}` it returns four pieces: `a3 61 2f 62`, `c2`,
  // `07` and `09`. A record that leaves out an absent optional field gives one piece fewer.
  const Bytes all = enc(v, false);
  mp::Reader r(all);
  auto head = r.next();
  EXPECT_TRUE(head && head->family == mp::Family::Array);
  std::vector<Bytes> out;
  std::size_t pos = r.position();
  // Testing `head` in the loop condition keeps a failed header read from being dereferenced, as
  // the `EXPECT` above does not stop the function. `skip` passes over one whole value including
  // its nested content, so the bytes between the old and the new position are exactly one element.
  for (std::uint32_t k = 0; head && k < head->length; ++k) {
    EXPECT_TRUE(r.skip().has_value());
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos),
                     all.begin() + static_cast<std::ptrdiff_t>(r.position()));
    pos = r.position();
  }
  return out;
}
// The header always announces `n` and exactly `n` elements follow, so a shortened array is well
// formed and simply has too few fields. `n` must not exceed `els.size()`, since the elements are
// indexed without a check.
Bytes array_of(const std::vector<Bytes>& els, std::size_t n) {
  Bytes out = arr(n);
  for (std::size_t k = 0; k < n; ++k) out.insert(out.end(), els[k].begin(), els[k].end());
  return out;
}

// The positional form of `sample` reads back on both paths; `short_n` elements fail with
// `short_text`; one element more than the fields fails as each path says.
template <class T>
void expect_positional(const T& sample, std::size_t short_n, const std::string& short_text) {
  // The sample must have its trailing optional fields set when the writer omits them if empty.
  // Otherwise `n` would be less than the number of fields, and the extra nil below would be read
  // as that optional field instead of being refused.
  const auto els = elements_of(sample);
  const std::size_t n = els.size();
  expect_reads(array_of(els, n), sample);
  expect_fails<T>(array_of(els, short_n), short_text);
  auto longer = els;
  longer.push_back(kNil);
  const Bytes lng = array_of(longer, n + 1);
  // The direct path states the length it wanted, the buffered path the length it got as well. With
  // two fields and three elements the messages are "array had incorrect length, expected 2" and
  // "invalid length 3, expected 2 elements in sequence".
  EXPECT_EQ(direct_text<T>(lng), fmt::format("array had incorrect length, expected {}", n));
  EXPECT_EQ(buffered_text<T>(lng),
            fmt::format("invalid length {}, expected {} elements in sequence", n + 1, n));
}

// ---- samples ----------------------------------------------------------------------------------

const std::string kFingerprint(64, 'a');

// The values follow the field order: four flags, then the six limits. They differ in encoded
// width, so one record covers several integer forms: 100 takes one byte, 1000 takes three and
// 524288 takes five.
WorkspaceCapabilities service_capabilities() {
  return WorkspaceCapabilities{true, true, true, true, 100, 1000, 20, 524288, 1048576, 3};
}
// The size 300 and the time 1700000000 need a uint 16 and a uint 32, so the goldens contain wide
// integers. The modification time is set here because it is left out of the output when absent;
// tests that want the shorter record reset it on a copy.
DirectoryEntry entry_sample() {
  return DirectoryEntry{"a.txt", "src/a.txt", false, 300, 1700000000};
}
// There is no exit code, but this field is still written, as nil. The descriptor therefore has
// seven entries either way, unlike a `DirectoryEntry`, which shrinks when its optional time is
// absent.
ShellDescriptor shell1() {
  return ShellDescriptor{"shell-1", "Shell 1", 80, 24, 0, false, std::nullopt};
}
ShellSnapshot new_shell_snapshot() {
  return ShellSnapshot{shell1(), 0, 0, {}, false};
}
// An empty branch name and no upstream. The writer emits an empty string for the first and nil for
// the second, so the two kinds of emptiness stay distinct in the output.
GitSummary detached_summary() {
  return GitSummary{"", std::nullopt, 0, 0, 0, 0, 0, kFingerprint};
}
// The time is in milliseconds and is above the 32-bit range, so it takes the nine-byte uint 64
// form. Both lists hold one element, so a mix-up of decorations and parents would show in the
// comparison.
GitHistoryItem item_sample() {
  return GitHistoryItem{"0123abcd",    "0123abc",        "subject", "Ann",
                        1700000000000, {"HEAD -> main"}, {"ffee"}};
}
ContentPage last_page() {
  return ContentPage{velomink::base::to_bytes("+a\n"), std::nullopt, false};
}
WorkspaceError busy() {
  return WorkspaceError{WorkspaceErrorCode::Busy, "workspace is busy", true};
}

Resp ack() {
  return Resp{Resp::Ack{}};
}

// The order is the index order and is part of the expected error text. It also fixes what a number
// means as a kind: counting from 0, `directory` is 1, `git_diff` is 6 and `ack` is 14, so 15 is
// the first index out of range.
const std::string kKinds =
    "`capabilities`, `directory`, `file_search`, `file`, `git_summary`, `git_status`, "
    "`git_diff`, `git_history`, `git_commit_detail`, `git_refs`, `git_mutation`, `shell_list`, "
    "`shell_created`, `shell_snapshot`, `ack`";
// Listed in index order too, counting from 0: `busy` is 11 and `internal` is 13. The reading tests
// use 11 in place of the name and 14 as the first invalid index.
const std::string kCodes =
    "`unsupported`, `invalid_request`, `permission_denied`, `path_outside_project`, `not_found`, "
    "`too_large`, `binary`, `git_not_installed`, `not_git_repository`, `conflict`, `timeout`, "
    "`busy`, `cancelled`, `internal`";
// Index order again, from `text` at 0 to `too_large` at 5, which makes `binary` the 4 used in the
// preview tests.
const std::string kPreviewKinds = "`text`, `image`, `archive`, `database`, `binary`, `too_large`";
const std::string kAckValue = "expected unit variant WorkspaceResponse::Ack";
const std::string kKeyExpectation = "expected \"kind\", \"value\", or other ignored fields";

// {kind: name, value: payload} in the writer's order, and the buffered order.
Bytes kind_first(std::string_view kind, const Bytes& value) {
  return cat({map(2), s("kind"), s(kind), s("value"), value});
}
// With the value first, the reader cannot know the record type yet, so it has to hold the value in
// buffered form until the kind arrives. Reading this with `direct<Resp>` therefore applies the
// buffered rules to the payload, while `kind_first` applies the direct ones.
Bytes value_first(std::string_view kind, const Bytes& value) {
  return cat({map(2), s("value"), value, s("kind"), s(kind)});
}

// ================================================================================================
// Envelope and result

TEST(WorkspaceResponseEnvelope, AckGoldenAndItsParts) {
  const WorkspaceResponseEnvelope env{"r1", "p", WorkspaceResult{ack()}};
  // The whole message is 81 b2 "workspace_response" and these bytes.
  const Bytes golden = cat({h("83"), s("request_id"), s("r1"), s("project_id"), s("p"), s("result"),
                            h("81"), s("Ok"), h("81"), s("kind"), s("ack")});
  // The ack adds a map with one entry: it has no `value` key at all, not a `value` of nil. In
  // total there are 49 bytes, which the size check below splits into 30 for header and keys, 3 and
  // 2 for the strings, 4 for the `Ok` wrapper and 10 for the ack map.
  expect_golden(env, golden);
  // Map header and keys, the two strings, then 0x81 "Ok" and the ack map.
  EXPECT_EQ(WorkspaceResponseEnvelope::encoded_size(env),
            (1 + 11 + 11 + 7) + 3 + 2 + (1 + 3) + (1 + 5 + 4));

  // The static `write` is a second way into the same encoding, next to `mp::write` as used by
  // `enc`. Both must agree byte for byte, for storing and for counting sinks alike.
  Bytes out;
  mp::VecWriter w{mp::VecSink(out)};
  WorkspaceResponseEnvelope::write(w, env);
  EXPECT_EQ(hex(out), hex(golden));
  mp::CountWriter c{mp::CountSink()};
  WorkspaceResponseEnvelope::write(c, env);
  EXPECT_EQ(mp::count_result(c), golden.size());

  // The message writer's split: header and the two strings, then the result entry.
  Bytes split;
  mp::VecWriter sw{mp::VecSink(split)};
  // The header announces three entries although only two are written by hand here. The third is
  // the result, which follows in a separate call, so leaving that call out would make an
  // incomplete message.
  sw.record_header(3);
  sw.key("request_id");
  sw.str(env.request_id);
  sw.key("project_id");
  sw.str(env.project_id);
  // This overload writes the `result` key itself, so the caller must not write the key first. The
  // count below confirms it: 1 + 6 for the key, 1 + 3 for the `Ok` wrapper and 1 + 5 + 4 for the
  // ack map are 21 bytes, and the 28 written before bring the total to 49.
  Resp::write(sw, env.result);
  EXPECT_EQ(hex(split), hex(golden));
  mp::CountWriter rc{mp::CountSink()};
  Resp::write(rc, env.result);
  EXPECT_EQ(mp::count_result(rc), 1 + 6 + 1 + 3 + 1 + 5 + 4);

  // The positional form: 0x93 and no keys; the result keeps its map.
  Bytes compact;
  // Passing false drops the field names of records only. `Ok` and `kind` remain map keys, because
  // they say which alternative follows and are not names of record fields.
  mp::VecWriter cw{mp::VecSink(compact), false};
  WorkspaceResponseEnvelope::write(cw, env);
  EXPECT_EQ(hex(compact),
            hex(cat({h("93"), s("r1"), s("p"), h("81"), s("Ok"), h("81"), s("kind"), s("ack")})));
  mp::Reader r(compact);
  // Despite its name, `read_map` also takes the array form. It is handed the reader directly, so
  // the position is checked by hand afterwards.
  auto back = WorkspaceResponseEnvelope::read_map(r);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == env);
  EXPECT_EQ(r.position(), compact.size());
}

TEST(WorkspaceResponseEnvelope, ErrGolden) {
  // The error record stands directly under `Err`, with no kind tag around it. Its code goes out as
  // a name, not as a number.
  const WorkspaceResult result{busy()};
  expect_golden(result, cat({h("81"), s("Err"), h("83"), s("code"), s("busy"), s("message"),
                             s("workspace is busy"), s("retryable"), h("c3")}));
}

TEST(WorkspaceResponseEnvelope, ReadingForms) {
  const Bytes ok_ack = cat({h("81"), s("Ok"), map(1), s("kind"), s("ack")});
  const WorkspaceResponseEnvelope want{"r", "p", WorkspaceResult{ack()}};
  struct Case {
    const char* label;
    Bytes in;
    std::string want;  // "ok": reads as `want`
  };
  // A key may be text, bin or an unsigned index in field order, and unknown names or indexes are
  // skipped with their values. In "result twice" the second value is `c1`, which is no valid
  // value; that the error is still the duplicate shows that the key is judged before its value is
  // read. A bin stands for a list of small integers, so the byte `05` reaches `request_id` as
  // integer 5, and an empty bin counts as a list with no elements.
  const std::vector<Case> cases = {
      {"reverse order",
       cat({map(3), s("result"), ok_ack, s("project_id"), s("p"), s("request_id"), s("r")}), "ok"},
      {"unknown key skipped",
       cat({map(4), s("request_id"), s("r"), s("x"), map(1), u(1), u(2), s("project_id"), s("p"),
            s("result"), ok_ack}),
       "ok"},
      {"index keys, 2 for result", cat({map(3), u(0), s("r"), u(1), s("p"), u(2), ok_ack}), "ok"},
      {"bin keys",
       cat({map(3), bin("request_id"), s("r"), bin("project_id"), s("p"), bin("result"), ok_ack}),
       "ok"},
      {"index 3 skipped", cat({map(4), u(3), s("x"), u(0), s("r"), u(1), s("p"), u(2), ok_ack}),
       "ok"},
      {"array", cat({arr(3), s("r"), s("p"), ok_ack}), "ok"},
      {"empty map", map(0), "missing field `request_id`"},
      {"no project_id", cat({map(2), s("request_id"), s("r"), s("result"), ok_ack}),
       "missing field `project_id`"},
      {"no result", cat({map(2), s("request_id"), s("r"), s("project_id"), s("p")}),
       "missing field `result`"},
      {"result twice",
       cat({map(4), s("result"), ok_ack, s("request_id"), s("r"), s("result"), h("c1")}),
       "duplicate field `result`"},
      {"request_id twice", cat({map(2), s("request_id"), s("r"), u(0), s("r")}),
       "duplicate field `request_id`"},
      {"signed key", cat({map(1), i(-1), s("r")}),
       "invalid type: integer `-1`, expected field identifier"},
      {"array of 4", cat({arr(4), s("r"), s("p"), ok_ack, kNil}),
       "array had incorrect length, expected 3"},
      {"array of 2", cat({arr(2), s("r"), s("p")}),
       "invalid length 2, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"bin", bin("\x05"), "invalid type: integer `5`, expected a string"},
      {"empty bin", bin(""),
       "invalid length 0, expected struct WorkspaceResponseEnvelope with 3 elements"},
      {"string", s("x"), "invalid type: string \"x\", expected struct WorkspaceResponseEnvelope"},
      {"project_id not text", cat({arr(3), s("r"), u(7), ok_ack}),
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The reader is created here because `read_map` is called directly. The position check that
    // `direct` would make is therefore repeated for the successful cases.
    mp::Reader r(c.in);
    auto got = WorkspaceResponseEnvelope::read_map(r);
    EXPECT_EQ(text(got), c.want);
    if (got) {
      EXPECT_TRUE(*got == want);
      EXPECT_EQ(r.position(), c.in.size());
    }
  }
}

TEST(WorkspaceResponseEnvelope, ResultKeyForms) {
  const Bytes ack_map = cat({map(1), s("kind"), s("ack")});
  // Built with `enc`, so the cases below depend on the written form of the error record, which has
  // its own golden test.
  const Bytes busy_map = enc(busy());
  struct Case {
    const char* label;
    Bytes in;
    std::string want;  // "ok", "err": reads as the ack or the busy error
  };
  // A result is a map with exactly one entry, and the number in the length errors is the count
  // that was found: two entries give "expected 2", none give "expected 0". In the last case the
  // payload is the ack map; its key `kind` is unknown to the error record and is skipped, so what
  // surfaces is the first field still missing, `code`.
  const std::vector<Case> cases = {
      {"Ok", cat({map(1), s("Ok"), ack_map}), "ok"},
      {"bin Ok", cat({map(1), bin("Ok"), ack_map}), "ok"},
      {"index 0", cat({map(1), u(0), ack_map}), "ok"},
      {"Err", cat({map(1), s("Err"), busy_map}), "err"},
      {"bin Err", cat({map(1), bin("Err"), busy_map}), "err"},
      {"index 1", cat({map(1), u(1), busy_map}), "err"},
      {"both", cat({map(2), s("Ok"), ack_map, s("Err"), busy_map}),
       "array had incorrect length, expected 2"},
      {"empty map", map(0), "array had incorrect length, expected 0"},
      {"other case", cat({map(1), s("ok"), ack_map}),
       "unknown variant `ok`, expected `Ok` or `Err`"},
      {"bin not UTF-8", cat({map(1), bin("\xff"), ack_map}),
       "invalid value: byte array, expected `Ok` or `Err`"},
      {"index 2", cat({map(1), u(2), ack_map}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"nil key", cat({map(1), kNil, ack_map}), "invalid type: unit value, expected `Ok` or `Err`"},
      {"bare Ok", s("Ok"), "invalid type: unit variant, expected newtype variant"},
      {"Err with an Ok payload", cat({map(1), s("Err"), ack_map}), "missing field `code`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = direct<WorkspaceResult>(c.in);
    // The two short words stand for the values to compare with; anything else in `want` is an
    // error text. The `ASSERT` prints the error of an unexpected failure and ends the test before
    // the dereference.
    if (c.want == "ok" || c.want == "err") {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got == (c.want == "ok" ? WorkspaceResult{ack()} : WorkspaceResult{busy()}));
    } else {
      EXPECT_EQ(text(got), c.want);
    }
  }
}

// ================================================================================================
// The kind-tagged response

TEST(WorkspaceResponseKinds, MapFormAndAckForms) {
  // An empty page without a next offset is enough here: the cases are about the tag around the
  // payload, and the payload has its own tests.
  const Bytes page = enc(DirectoryPage{"d", {}, std::nullopt, false, false});
  const Resp directory{DirectoryPage{"d", {}, std::nullopt, false, false}};
  struct Case {
    const char* label;
    Bytes in;
    std::string want;  // "ack" / "directory": reads as that response
  };
  // The order of the two keys decides the path, but both orders must give the same outcome. An ack
  // takes no value or a nil one; all other values are refused. Repeated keys are refused at any
  // point, also after the payload has been read. `kind` may be a name, a bin, an index or a
  // one-entry map with nil inside, whereas a key with an index above 1 is ignored. Invalid UTF-8
  // in a bin kind appears in the message as the replacement character `ef bf bd`.
  const std::vector<Case> cases = {
      {"ack alone", cat({map(1), s("kind"), s("ack")}), "ack"},
      {"ack, nil value", cat({map(2), s("kind"), s("ack"), s("value"), kNil}), "ack"},
      {"nil value, ack", cat({map(2), s("value"), kNil, s("kind"), s("ack")}), "ack"},
      {"ack, value 0", cat({map(2), s("kind"), s("ack"), s("value"), u(0)}),
       "invalid type: integer `0`, " + kAckValue},
      {"value 0, ack", cat({map(2), s("value"), u(0), s("kind"), s("ack")}),
       "invalid type: integer `0`, " + kAckValue},
      {"ack, value {}", cat({map(2), s("kind"), s("ack"), s("value"), map(0)}),
       "invalid type: map, " + kAckValue},
      {"value {}, ack", cat({map(2), s("value"), map(0), s("kind"), s("ack")}),
       "invalid type: map, " + kAckValue},
      {"kind 14", cat({map(1), s("kind"), u(14)}), "ack"},
      {"kind bin", cat({map(1), s("kind"), bin("ack")}), "ack"},
      {"kind {ack: nil}", cat({map(1), s("kind"), map(1), s("ack"), kNil}), "ack"},
      {"kind {14: nil}", cat({map(1), s("kind"), map(1), u(14), kNil}), "ack"},
      {"index keys", cat({map(2), u(0), s("directory"), u(1), page}), "directory"},
      {"bin keys, value first", cat({map(2), bin("value"), page, bin("kind"), s("directory")}),
       "directory"},
      {"other keys skipped",
       cat({map(4), s("x"), arr(1), kNil, s("kind"), s("directory"), u(2), s("y"), s("value"),
            page}),
       "directory"},
      {"value first", value_first("directory", page), "directory"},
      {"kind 15", cat({map(1), s("kind"), u(15)}),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"unknown kind", cat({map(1), s("kind"), s("Ack")}),
       "unknown variant `Ack`, expected one of " + kKinds},
      {"unknown bin kind",
       cat({map(1), s("kind"),
            bin("\xff"
                "ack")}),
       "unknown variant `\xef\xbf\xbd"
       "ack`, expected one of " +
           kKinds},
      {"kind {ack: 1}", cat({map(1), s("kind"), map(1), s("ack"), u(1)}),
       "wrong msgpack marker FixPos(1)"},
      {"kind {}", cat({map(1), s("kind"), map(0)}), "array had incorrect length, expected 0"},
      {"kind nil", cat({map(1), s("kind"), kNil}),
       "invalid type: unit value, expected variant identifier"},
      {"directory alone", cat({map(1), s("kind"), s("directory")}), "missing field `value`"},
      {"value alone", cat({map(1), s("value"), page}), "missing field `kind`"},
      {"empty map", map(0), "missing field `kind`"},
      {"only other keys", cat({map(1), s("x"), u(1)}), "missing field `kind`"},
      {"kind twice, before the value",
       cat({map(3), s("kind"), s("directory"), s("kind"), h("c1"), s("value"), page}),
       "duplicate field `kind`"},
      {"kind twice, same kind", cat({map(2), s("kind"), s("ack"), s("kind"), s("ack")}),
       "duplicate field `kind`"},
      {"value twice, value first",
       cat({map(3), s("value"), page, s("value"), page, s("kind"), s("directory")}),
       "duplicate field `value`"},
      {"kind after the payload",
       cat({map(3), s("kind"), s("directory"), s("value"), page, u(0), s("ack")}),
       "duplicate field `kind`"},
      {"value after the payload",
       cat({map(3), s("kind"), s("directory"), s("value"), page, s("value"), page}),
       "duplicate field `value`"},
      {"value after the buffered payload",
       cat({map(3), s("value"), page, s("kind"), s("directory"), u(1), page}),
       "duplicate field `value`"},
      {"kind after the buffered payload",
       cat({map(3), s("value"), page, s("kind"), s("directory"), s("kind"), s("directory")}),
       "duplicate field `kind`"},
      {"nil key", cat({map(1), kNil, u(1)}), "invalid type: unit value, " + kKeyExpectation},
      {"signed key", cat({map(1), i(-1), u(1)}), "invalid type: integer `-1`, " + kKeyExpectation},
      {"boolean key", cat({map(1), kTrue, u(1)}),
       "invalid type: boolean `true`, " + kKeyExpectation},
  };
  // `direct` also checks the position on success, so the ignored entries in the accepted cases are
  // known to be consumed and not just overlooked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = direct<Resp>(c.in);
    if (c.want == "ack" || c.want == "directory") {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got == (c.want == "ack" ? ack() : directory));
    } else {
      EXPECT_EQ(text(got), c.want);
    }
  }
}

TEST(WorkspaceResponseKinds, ArrayAndByteStringForms) {
  const std::string adjacent = "expected adjacently tagged enum WorkspaceResponse";
  struct Case {
    const char* label;
    Bytes in;
    std::string want;
  };
  // The array form is exactly the kind followed by the value, so an ack needs its nil here, though
  // the map form may omit it. The one-entry map that the map form accepts as a kind is refused. A
  // bin of two bytes is read as two integers: `01 05` means kind 1, the directory, with the
  // integer 5 where its record should be, and `0e 00` means an ack with the value 0 in place of
  // nil.
  const std::vector<Case> cases = {
      {"[ack, nil]", cat({arr(2), s("ack"), kNil}), "ok"},
      {"[14, nil]", cat({arr(2), u(14), kNil}), "ok"},
      {"[bin ack, nil]", cat({arr(2), bin("ack"), kNil}), "ok"},
      {"[ack]", cat({arr(1), s("ack")}), "invalid length 1, " + adjacent},
      {"[]", arr(0), "invalid length 0, " + adjacent},
      {"[ack, nil, nil]", cat({arr(3), s("ack"), kNil, kNil}),
       "array had incorrect length, expected 2"},
      {"[ack, 0]", cat({arr(2), s("ack"), u(0)}), "invalid type: integer `0`, " + kAckValue},
      {"[{ack: nil}, nil]", cat({arr(2), map(1), s("ack"), kNil, kNil}),
       "invalid type: map, expected variant identifier"},
      {"[15, nil]", cat({arr(2), u(15), kNil}),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"bin 14 0", bin(std::string("\x0e\x00", 2)), "invalid type: integer `0`, " + kAckValue},
      {"bin 1 5", bin("\x01\x05"), "invalid type: integer `5`, expected struct DirectoryPage"},
      {"bin 3 7", bin("\x03\x07"),
       "invalid type: integer `7`, expected internally tagged enum FilePreview"},
      {"bin 9 1", bin("\x09\x01"), "invalid type: integer `1`, expected a sequence"},
      {"bin 15 0", bin(std::string("\x0f\x00", 2)),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"bin 14", bin("\x0e"), "invalid length 1, " + adjacent},
      {"empty bin", bin(""), "invalid length 0, " + adjacent},
      {"string", s("ack"), "invalid type: string \"ack\", " + adjacent},
      {"nil", kNil, "invalid type: unit value, " + adjacent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = direct<Resp>(c.in);
    EXPECT_EQ(text(got), c.want);
    if (got) {
      EXPECT_TRUE(*got == ack());
    }
  }
  // A kind with a payload in the array form reads it on the direct path.
  const ContentPage page = last_page();
  // The table accepts only acks, whose value is nil. This one has a real record as second element,
  // so it shows that the kind read first selects the payload type.
  auto diff = direct<Resp>(cat({arr(2), s("git_diff"), enc(page)}));
  ASSERT_TRUE(diff.has_value()) << diff.error().text();
  EXPECT_TRUE(*diff == Resp{page});
}

TEST(WorkspaceResponseKinds, ValueBeforeKindReadsTheSameRecords) {
  // A git_diff page whose bytes are a bin or an array of integers, in either order.
  const ContentPage page{velomink::base::to_bytes("+a\n"), "3", true};
  // Byte data arrives as a bin here and as a list of integers in the next variant. Both are legal
  // input for the same field and must lead to the same page, whichever key comes first.
  const Bytes as_bin =
      cat({map(3), s("bytes"), bin("+a\n"), s("next_cursor"), s("3"), s("truncated"), kTrue});
  const Bytes as_ints = cat({map(3), s("bytes"), arr(3), u('+'), u('a'), u('\n'), s("next_cursor"),
                             s("3"), s("truncated"), kTrue});
  // Two encodings times two key orders make four inputs, all compared with the one expected page.
  for (const Bytes& value : {as_bin, as_ints}) {
    for (const Bytes& in : {kind_first("git_diff", value), value_first("git_diff", value)}) {
      auto got = direct<Resp>(in);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got == Resp{page});
    }
  }
  // The buffered path's own rules: uint 16 keys, bin lists, long arrays.
  const Bytes refs_bin = bin("");
  // When a list is expected, the direct path accepts a bin as a list of integers. An empty one
  // holds no element that could have the wrong type, so it reads as an empty list. The buffered
  // path has already classed the value as a byte array and refuses it even when empty.
  EXPECT_TRUE(direct<Resp>(kind_first("git_refs", refs_bin)).has_value());
  EXPECT_EQ(direct_text<Resp>(value_first("git_refs", refs_bin)),
            "invalid type: byte array, expected a sequence");
  // With one byte inside, the direct path gets as far as the first element and complains about its
  // type, integer 5 in place of a shell descriptor. The buffered path stops earlier, at the bin
  // itself.
  EXPECT_EQ(direct_text<Resp>(kind_first("shell_list", bin("\x05"))),
            "invalid type: integer `5`, expected struct ShellDescriptor");
  EXPECT_EQ(direct_text<Resp>(value_first("shell_list", bin("\x05"))),
            "invalid type: byte array, expected a sequence");
  const Bytes u16_key = cat({map(1), u16(0), arr(0)});
  // Directly, any unsigned width works as an index key, so `cd 00 00` is field 0, `entries`, and
  // the next complaint is about `capped`. The buffered path does not take a uint 16 as a field key
  // and reports the key instead.
  EXPECT_EQ(direct_text<Resp>(kind_first("file_search", u16_key)), "missing field `capped`");
  EXPECT_EQ(direct_text<Resp>(value_first("file_search", u16_key)),
            "invalid type: integer `0`, expected field identifier");
  // One element more than the two fields of the record. Both paths refuse it, but with the
  // different wordings that `expect_positional` also tells apart.
  const Bytes long_search = cat({arr(3), arr(0), kFalse, kNil});
  EXPECT_EQ(direct_text<Resp>(kind_first("file_search", long_search)),
            "array had incorrect length, expected 2");
  EXPECT_EQ(direct_text<Resp>(value_first("file_search", long_search)),
            "invalid length 3, expected 2 elements in sequence");
  // A record follows the same pattern as a list. The buffered path refuses the bin as a whole,
  // while the direct path takes the byte 1 for the first field and finds an integer where a
  // boolean belongs.
  EXPECT_EQ(direct_text<Resp>(value_first("capabilities", bin("\x01"))),
            "invalid type: byte array, expected struct WorkspaceCapabilities");
  EXPECT_EQ(direct_text<Resp>(kind_first("capabilities", bin("\x01"))),
            "invalid type: integer `1`, expected a boolean");
  // Both kinds of a ShellSnapshot, either order.
  const ShellSnapshot snap = new_shell_snapshot();
  // Both kinds have the same payload bytes, so only the tag tells them apart. The reader has to
  // keep that difference in the type of the result.
  for (const char* kind : {"shell_created", "shell_snapshot"}) {
    for (const Bytes& in : {kind_first(kind, enc(snap)), value_first(kind, enc(snap))}) {
      auto got = direct<Resp>(in);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->kind_name(), kind);
      // Index 12 wraps the snapshot in `ShellCreated`, while index 13 holds it directly. The
      // branch picks the matching alternative, since `std::get` throws for one that is not held.
      if (got->index() == 12) {
        EXPECT_TRUE(std::get<ShellCreated>(got->value).snapshot == snap);
      }
      if (got->index() == 13) {
        EXPECT_TRUE(std::get<ShellSnapshot>(got->value) == snap);
      }
    }
  }
}

TEST(WorkspaceResponseKinds, NestingLimitOnBothPaths) {
  // 1100 nested arrays: skipped beside the kind, buffered as a value, skipped inside a payload.
  Bytes deep(1100, 0x91);
  // `91` is an array of one element, so the run of them is a chain that needs an innermost value.
  // Without the nil the input would be cut short, and the error could come from that instead of
  // from the depth.
  deep.push_back(0xc0);
  // The three inputs reach the limit by different code: skipping an ignored key, buffering a value
  // whose kind is still unknown, and skipping an ignored key within a record. All must stop with
  // the same error instead of recursing on.
  for (const Bytes& in :
       {cat({map(2), s("kind"), s("ack"), s("x"), deep}), value_first("directory", deep),
        kind_first("directory", cat({map(1), s("x"), deep}))}) {
    EXPECT_EQ(direct_text<Resp>(in), "depth limit exceeded");
  }
  // The limit lies between the two depths: 1000 arrays inside the outer map still pass, and 1100
  // do not. This half guards against a limit that is set too low.
  Bytes fits(1000, 0x91);
  fits.push_back(0xc0);
  EXPECT_EQ(direct_text<Resp>(cat({map(2), s("kind"), s("ack"), s("x"), fits})), "ok");
}

TEST(WorkspaceResponseKinds, KindsAreWrittenByNameInIndexOrder) {
  // The position in this list is the expected index, so a new kind has to be inserted at its own
  // index and not merely appended. Default-constructed records are enough, because the loop looks
  // at the tag and at a round trip.
  const std::vector<Resp> one_of_each = {
      Resp{service_capabilities()},
      Resp{DirectoryPage{}},
      Resp{FileSearchPage{}},
      Resp{FilePreview{FilePreview::Binary{"a", 1}}},
      Resp{detached_summary()},
      Resp{GitStatus{}},
      Resp{ContentPage{}},
      Resp{GitHistoryPage{}},
      Resp{GitCommitDetail{}},
      Resp{Resp::GitRefs{}},
      Resp{GitMutationResult{}},
      Resp{Resp::ShellList{}},
      Resp{ShellCreated{new_shell_snapshot()}},
      Resp{new_shell_snapshot()},
      ack(),
  };
  ASSERT_EQ(one_of_each.size(), Resp::kKindCount);
  for (std::size_t k = 0; k < one_of_each.size(); ++k) {
    const Resp& r = one_of_each[k];
    SCOPED_TRACE(std::string(r.kind_name()));
    EXPECT_EQ(r.index(), k);
    const Bytes bytes = enc(r);
    // Index 14 is the ack, the one kind here without a `value` entry, so its map header says 1
    // instead of 2.
    const Bytes head = k == 14 ? cat({map(1), s("kind"), s("ack")})
                               : cat({map(2), s("kind"), s(r.kind_name()), s("value")});
    ASSERT_GE(bytes.size(), head.size());
    // Compares only the front part, up to and including the `value` key. What follows is checked
    // by reading the whole message back.
    EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size()))),
              hex(head));
    auto back = direct<Resp>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(*back == r);
    // The index stands for the name on reading.
    Bytes by_index = bytes;
    const Bytes name = s(r.kind_name());
    // Offset 6 skips the map header, one byte, and the key `kind`, five bytes. The encoded name
    // that starts there is cut out and replaced by the index, which fits a single byte as it is
    // below 128. For index 3 the bytes `a4 66 69 6c 65`, the string "file", become `03`.
    by_index.erase(by_index.begin() + 6,
                   by_index.begin() + 6 + static_cast<std::ptrdiff_t>(name.size()));
    by_index.insert(by_index.begin() + 6, static_cast<std::uint8_t>(k));
    auto indexed = direct<Resp>(by_index);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().text();
    EXPECT_TRUE(*indexed == r);
  }
}

// ================================================================================================
// Errors

TEST(WorkspaceResponseErrors, CodesAreWrittenAndReadByName) {
  // The names come from the same table that the codec uses, so the loop checks the pairing of
  // enumerator and name position, not the spelling. Names written out literally, such as `timeout`
  // below, pin the spelling.
  const auto& names = mp::EnumTraits<WorkspaceErrorCode>::variants;
  ASSERT_EQ(names.size(), 14u);
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The cast relies on the enumerators counting up from 0 in the order of the names. Alternating
    // the flag by parity covers both booleans without a second loop.
    const WorkspaceError e{static_cast<WorkspaceErrorCode>(k), "m", k % 2 == 0};
    expect_golden(e, cat({map(3), s("code"), s(names[k]), s("message"), s("m"), s("retryable"),
                          k % 2 == 0 ? kTrue : kFalse}));
  }
  // An empty message is still written, as the empty string `a0`, so the map keeps its three
  // entries.
  expect_golden(
      WorkspaceError{WorkspaceErrorCode::Timeout, "", true},
      cat({map(3), s("code"), s("timeout"), s("message"), h("a0"), s("retryable"), kTrue}));
}

TEST(WorkspaceResponseErrors, ReadingTable) {
  // Holds a key together with its value, so it counts as one entry wherever a map header is given.
  const Bytes msg = cat({s("message"), s("workspace is busy")});
  struct Case {
    const char* label;
    Bytes in;
    std::string want;  // "ok": reads as the busy error
  };
  // When several fields are absent, the first in field order is named, so a map with only
  // `retryable` reports `code`. In "code twice" a name and the index 0 count as the same field,
  // and the invalid `c1` after it is not reached. A code may be the integer 11 as a map value, but
  // the byte 11 inside a bin is refused, because there it is handed over as a plain integer.
  const std::vector<Case> cases = {
      {"reverse order", cat({map(3), s("retryable"), kTrue, msg, s("code"), s("busy")}), "ok"},
      {"code index 11", cat({map(3), s("code"), u(11), msg, s("retryable"), kTrue}), "ok"},
      {"code bin", cat({map(3), s("code"), bin("busy"), msg, s("retryable"), kTrue}), "ok"},
      {"code {busy: nil}",
       cat({map(3), s("code"), map(1), s("busy"), kNil, msg, s("retryable"), kTrue}), "ok"},
      {"index keys", cat({map(3), u(0), s("busy"), u(1), s("workspace is busy"), u(2), kTrue}),
       "ok"},
      {"array", cat({arr(3), s("busy"), s("workspace is busy"), kTrue}), "ok"},
      {"unknown keys skipped",
       cat({map(5), u(3), kNil, s("code"), s("busy"), s("x"), map(0), msg, s("retryable"), kTrue}),
       "ok"},
      {"code 14", cat({map(3), s("code"), u(14), msg, s("retryable"), kTrue}),
       "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"code Busy", cat({map(3), s("code"), s("Busy"), msg, s("retryable"), kTrue}),
       "unknown variant `Busy`, expected one of " + kCodes},
      {"code {busy: 1}", cat({map(1), s("code"), map(1), s("busy"), u(1)}),
       "wrong msgpack marker FixPos(1)"},
      {"code {}", cat({map(1), s("code"), map(0)}), "array had incorrect length, expected 0"},
      {"code nil", cat({map(1), s("code"), kNil}),
       "invalid type: unit value, expected variant identifier"},
      {"no retryable", cat({map(2), s("code"), s("busy"), msg}), "missing field `retryable`"},
      {"no code, no message", cat({map(1), s("retryable"), kTrue}), "missing field `code`"},
      {"code twice", cat({map(2), s("code"), s("busy"), u(0), h("c1")}), "duplicate field `code`"},
      {"retryable twice", cat({map(2), s("retryable"), kTrue, s("retryable"), kTrue}),
       "duplicate field `retryable`"},
      {"retryable 1",
       cat({map(3), s("code"), s("timeout"), s("message"), s("workspace request timed out"),
            s("retryable"), u(1)}),
       "invalid type: integer `1`, expected a boolean"},
      {"retryable text", cat({map(1), s("retryable"), s("x")}), "wrong msgpack marker FixStr(1)"},
      {"array of 2", cat({arr(2), s("not_found"), s("path was not found")}),
       "invalid length 2, expected struct WorkspaceError with 3 elements"},
      {"array of 4", cat({arr(4), s("not_found"), s("path was not found"), kFalse, kNil}),
       "array had incorrect length, expected 3"},
      {"bin", bin("\x0b"), "invalid type: integer `11`, expected enum WorkspaceErrorCode"},
      {"empty bin", bin(""), "invalid length 0, expected struct WorkspaceError with 3 elements"},
      {"string", s("busy"), "invalid type: string \"busy\", expected struct WorkspaceError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = direct<WorkspaceError>(c.in);
    EXPECT_EQ(text(got), c.want);
    if (got) {
      EXPECT_TRUE(*got == busy());
    }
  }
  // The successful cases above all give the busy error with a true flag. This one uses another
  // code and a false flag, so a reader that always returned the same record would be noticed.
  auto nf = direct<WorkspaceError>(cat({arr(3), s("not_found"), s("path was not found"), kFalse}));
  ASSERT_TRUE(nf.has_value());
  EXPECT_TRUE(*nf == (WorkspaceError{WorkspaceErrorCode::NotFound, "path was not found", false}));
}

// ================================================================================================
// Capabilities

TEST(WorkspaceResponseCapabilities, ServiceValuesAre167Bytes) {
  // The limits appear in hex in their shortest form: `64` is 100, `cd03e8` is 1000, `14` is 20,
  // `ce00080000` is 524288 and `ce00100000` is 1048576.
  const Bytes golden = cat({h("8a"),         s("files"),
                            kTrue,           s("git_read"),
                            kTrue,           s("git_write"),
                            kTrue,           s("shell"),
                            kTrue,           s("directory_page_size"),
                            h("64"),         s("directory_entry_limit"),
                            h("cd03e8"),     s("git_history_page_size"),
                            h("14"),         s("text_preview_limit"),
                            h("ce00080000"), s("image_preview_limit"),
                            h("ce00100000"), s("shell_limit"),
                            h("03")});
  // The sum is 1 byte for the map header, 146 for the ten keys with their length bytes and 20 for
  // the values: four flags of one byte each, then 1, 3, 1, 5, 5 and 1 for the limits.
  ASSERT_EQ(golden.size(), 167u);
  expect_golden(service_capabilities(), golden);
  // False and zero are not treated as absent. All ten entries are still written, which the reader
  // needs, since it reports a missing field and does not assume a default.
  expect_golden(WorkspaceCapabilities{}, cat({h("8a"), s("files"),
                                              kFalse,  s("git_read"),
                                              kFalse,  s("git_write"),
                                              kFalse,  s("shell"),
                                              kFalse,  s("directory_page_size"),
                                              u(0),    s("directory_entry_limit"),
                                              u(0),    s("git_history_page_size"),
                                              u(0),    s("text_preview_limit"),
                                              u(0),    s("image_preview_limit"),
                                              u(0),    s("shell_limit"),
                                              u(0)}));
}

TEST(WorkspaceResponseCapabilities, ReadingTable) {
  const WorkspaceCapabilities caps = service_capabilities();
  // The entries of the written map, one key and value each.
  const Bytes written = enc(caps);
  std::vector<Bytes> entries;
  {
    mp::Reader r(written);
    (void)r.next();
    std::size_t pos = r.position();
    // Ten entries are 20 values in a row, keys and values alternating. Cutting after every odd
    // index joins each key to its value, and these units can then be reordered or dropped without
    // breaking the map.
    for (int k = 0; k < 20; ++k) {
      EXPECT_TRUE(r.skip().has_value());
      if (k % 2 == 1) {
        entries.emplace_back(written.begin() + static_cast<std::ptrdiff_t>(pos),
                             written.begin() + static_cast<std::ptrdiff_t>(r.position()));
        pos = r.position();
      }
    }
  }
  ASSERT_EQ(entries.size(), 10u);
  // Entries in reverse order must give the same record, since fields are found by key and not by
  // position.
  std::vector<Bytes> reversed(entries.rbegin(), entries.rend());
  expect_reads(cat({map(10), cat(reversed)}), caps);

  // Everything except `shell_limit`. The cases below add that last field in other forms or leave
  // it out.
  std::vector<Bytes> first9(entries.begin(), entries.begin() + 9);
  // Eleven entries: the nine from above, index 9 standing for `shell_limit`, and index 10, which
  // lies past the last field and is skipped together with its text.
  expect_reads(cat({map(11), cat(first9), u(9), u(3), u(10), s("skipped")}), caps);
  expect_fails<WorkspaceCapabilities>(cat({map(9), cat(first9)}), "missing field `shell_limit`");
  expect_fails<WorkspaceCapabilities>(map(0), "missing field `files`");
  // The limits have different widths, and the message names the one of the field: 70000 exceeds a
  // u16, 256 is one above a u8 and 2^32 is one above a u32. The values are refused, not truncated.
  expect_fails<WorkspaceCapabilities>(cat({map(1), s("directory_page_size"), u(70000)}),
                                      "invalid value: integer `70000`, expected u16");
  expect_fails<WorkspaceCapabilities>(cat({map(1), s("shell_limit"), u(256)}),
                                      "invalid value: integer `256`, expected u8");
  expect_fails<WorkspaceCapabilities>(cat({map(1), s("text_preview_limit"), u(1ull << 32)}),
                                      "invalid value: integer `4294967296`, expected u32");
  expect_fails<WorkspaceCapabilities>(cat({map(1), s("files"), u(1)}),
                                      "invalid type: integer `1`, expected a boolean");
  // Index 3 is the field `shell`, so the second entry repeats the first under another key form.
  // Duplicates are detected by field, not by comparing the key bytes.
  expect_fails<WorkspaceCapabilities>(cat({map(2), s("shell"), kTrue, u(3), kTrue}),
                                      "duplicate field `shell`");
  expect_fails<WorkspaceCapabilities>(
      s("x"), "invalid type: string \"x\", expected struct WorkspaceCapabilities");
  // Signed encodings of non-negative values are accepted.
  WorkspaceCapabilities small = caps;
  small.shell_limit = 5;
  std::vector<Bytes> signed_limit = first9;
  // `d0 05` is the int 8 form of 5, where the writer would use the single byte `05`.
  signed_limit.push_back(cat({s("shell_limit"), h("d005")}));
  expect_reads(cat({map(10), cat(signed_limit)}), small);
}

// ================================================================================================
// Positional forms of every record, both paths

TEST(WorkspaceResponseRecords, PositionalFormsOnBothPaths) {
  // Builds the message for an array that is too short. `found` is passed separately from the array
  // length because the two are not the same when an optional field is missing, as the database
  // object below shows.
  auto len = [](std::size_t found, std::string_view name, std::size_t n) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", found, name, n);
  };
  {
    SCOPED_TRACE("WorkspaceCapabilities");
    expect_positional(service_capabilities(), 9, len(9, "WorkspaceCapabilities", 10));
  }
  {
    SCOPED_TRACE("DirectoryEntry");
    // Four of the five fields are required and the last may be missing, so the shortest failing
    // array has three elements and not four.
    expect_positional(entry_sample(), 3, len(3, "DirectoryEntry", 5));
    DirectoryEntry no_time = entry_sample();
    no_time.modified_unix_seconds.reset();
    // Without a time the writer leaves the fifth element out entirely. The reader must accept that
    // length, the full form cut to four elements, and five elements with an explicit nil, and
    // treat all three as no time.
    EXPECT_EQ(elements_of(no_time).size(), 4u);
    expect_reads(array_of(elements_of(entry_sample()), 4), no_time);
    expect_reads(cat({array_of(elements_of(no_time), 4)}), no_time);
    Bytes nil_fifth = cat({arr(5), cat(elements_of(no_time)), kNil});
    expect_reads(nil_fifth, no_time);
  }
  {
    SCOPED_TRACE("DirectoryPage");
    expect_positional(DirectoryPage{"src", {entry_sample()}, 1, true, false}, 4,
                      len(4, "DirectoryPage", 5));
  }
  {
    SCOPED_TRACE("FileSearchPage");
    expect_positional(FileSearchPage{{entry_sample(), entry_sample()}, true}, 1,
                      len(1, "FileSearchPage", 2));
  }
  {
    SCOPED_TRACE("ArchiveEntry");
    expect_positional(ArchiveEntry{"a/b", false, 7, 9}, 2, len(2, "ArchiveEntry", 4));
    // The optional time is last here as well, so cutting the array to three elements gives a valid
    // entry without it.
    expect_reads(array_of(elements_of(ArchiveEntry{"a/b", false, 7, 9}), 3),
                 ArchiveEntry{"a/b", false, 7, std::nullopt});
  }
  {
    SCOPED_TRACE("DatabaseColumn");
    expect_positional(DatabaseColumn{"id", "INTEGER", false, true}, 3, len(3, "DatabaseColumn", 4));
  }
  {
    SCOPED_TRACE("DatabaseObject");
    const DatabaseObject index{"idx", "index", "t", {}};
    // The optional `table_name` comes before the required `columns`, so three elements are not
    // enough: the third is taken as the table name and the columns are then missing.
    expect_positional(index, 3, len(3, "DatabaseObject", 4));
    // The number reported is the position of the first required field that is missing, not the
    // number of elements. With two elements the absent `table_name` is passed over as empty and
    // `columns`, at position 3, is missed. With one element `kind` is missed at position 1, with
    // none `name` at position 0.
    expect_fails<DatabaseObject>(array_of(elements_of(index), 2), len(3, "DatabaseObject", 4));
    expect_fails<DatabaseObject>(array_of(elements_of(index), 1), len(1, "DatabaseObject", 4));
    expect_fails<DatabaseObject>(arr(0), len(0, "DatabaseObject", 4));
    expect_fails<DatabaseObject>(cat({arr(3), s("t"), s("table"), kNil}),
                                 len(3, "DatabaseObject", 4));
    // Written without table_name, the columns stand where table_name is read.
    const DatabaseObject table{"t", "table", std::nullopt, {DatabaseColumn{"id", "", true, false}}};
    EXPECT_EQ(elements_of(table).size(), 3u);
    expect_fails<DatabaseObject>(enc(table, false), "invalid type: sequence, expected a string");
  }
  {
    SCOPED_TRACE("ContentPage");
    // `next_cursor` is optional but is written as nil when empty, so the array always has three
    // elements. The required flag after it keeps its position.
    expect_positional(ContentPage{velomink::base::to_bytes("xy"), "2", true}, 2,
                      len(2, "ContentPage", 3));
    expect_reads(cat({arr(3), bin("x"), kNil, kFalse}),
                 ContentPage{velomink::base::to_bytes("x"), std::nullopt, false});
  }
  {
    SCOPED_TRACE("GitChange");
    expect_positional(GitChange{"b", "a", "renamed", true}, 3, len(3, "GitChange", 4));
  }
  {
    SCOPED_TRACE("GitStatus");
    expect_positional(
        GitStatus{"main", {GitChange{"x", std::nullopt, "untracked", false}}, kFingerprint}, 2,
        len(2, "GitStatus", 3));
  }
  {
    SCOPED_TRACE("GitSummary");
    expect_positional(GitSummary{"main", "origin/main", 1, 2, 3, 4, 5, kFingerprint}, 7,
                      len(7, "GitSummary", 8));
  }
  {
    SCOPED_TRACE("GitMutationResult");
    // Positional form applies to nested records too: the summary is an array inside the array, and
    // `elements_of` keeps it together as one element.
    expect_positional(GitMutationResult{"git-1", detached_summary()}, 1,
                      len(1, "GitMutationResult", 2));
  }
  {
    SCOPED_TRACE("GitRef");
    expect_positional(GitRef{"refs/heads/main", "main", "local", true, "abc"}, 4,
                      len(4, "GitRef", 5));
  }
  {
    SCOPED_TRACE("GitHistoryItem");
    expect_positional(item_sample(), 6, len(6, "GitHistoryItem", 7));
  }
  {
    SCOPED_TRACE("GitHistoryPage");
    expect_positional(GitHistoryPage{{item_sample()}, "20"}, 1, len(1, "GitHistoryPage", 2));
  }
  {
    SCOPED_TRACE("GitCommitDetail");
    expect_positional(
        GitCommitDetail{
            item_sample(), "body", {GitChange{"a", std::nullopt, "m", false}}, last_page()},
        3, len(3, "GitCommitDetail", 4));
  }
  {
    SCOPED_TRACE("ShellDescriptor");
    // The exit code -1 makes the last element a negative number, so the positional forms also
    // cover a signed field.
    expect_positional(ShellDescriptor{"shell-2", "Shell 1", 100, 30, 5, true, -1}, 6,
                      len(6, "ShellDescriptor", 7));
  }
  {
    SCOPED_TRACE("ShellSnapshot");
    expect_positional(ShellSnapshot{shell1(), 3, 3, velomink::base::to_bytes("out"), true}, 4,
                      len(4, "ShellSnapshot", 5));
  }
  {
    SCOPED_TRACE("WorkspaceError");
    expect_positional(busy(), 2, len(2, "WorkspaceError", 3));
  }
}

// ================================================================================================
// Directory and search pages

TEST(WorkspaceResponseDirectory, GoldensAndCounts) {
  DirectoryEntry e = entry_sample();
  e.modified_unix_seconds.reset();
  const Bytes without = cat({h("84"), s("name"), s("a.txt"), s("path"), s("src/a.txt"),
                             s("is_directory"), kFalse, s("size"), h("cd012c")});
  // 1 byte for the header, 35 for the four keys and the path text with its length bytes included
  // as 5 + 5 + 10 + 13 and 2 short of that sum, would be hard to follow; counted entry by entry it
  // is 1 + 11 + 15 + 14 + 8.
  ASSERT_EQ(without.size(), 49u);
  expect_golden(e, without);
  // Only the header changes, from four entries to five, and the time is appended at the end.
  // Cutting off the first byte of the shorter form therefore leaves the shared part of both
  // records.
  const Bytes with = cat({h("85"), Bytes(without.begin() + 1, without.end()),
                          s("modified_unix_seconds"), h("ce6553f100")});
  // The extra 27 bytes are the key, 21 characters and a length byte, and the five-byte uint 32
  // that holds 1700000000.
  ASSERT_EQ(with.size(), 76u);
  expect_golden(entry_sample(), with);

  mp::CountWriter c{mp::CountSink()};
  // The counter is not reset between calls, so sizes add up over several entries. One counter can
  // therefore measure a whole list, here 49 + 76 = 125 bytes.
  directory_entry_encoded_len(e, c);
  directory_entry_encoded_len(entry_sample(), c);
  EXPECT_EQ(mp::count_result(c), 49u + 76u);

  // An empty directory; a last page writes next_offset as nil.
  expect_golden(DirectoryPage{"", {}, std::nullopt, false, false},
                cat({h("85"), s("path"), s(""), s("entries"), h("90"), s("next_offset"), kNil,
                     s("has_more"), kFalse, s("capped"), kFalse}));
  expect_golden(DirectoryPage{"src", {e}, 1, true, true},
                cat({h("85"), s("path"), s("src"), s("entries"), h("91"), without, s("next_offset"),
                     u(1), s("has_more"), kTrue, s("capped"), kTrue}));
  expect_golden(FileSearchPage{{}, true},
                cat({h("82"), s("entries"), h("90"), s("capped"), kTrue}));
}

TEST(WorkspaceResponseDirectory, ReadingTable) {
  DirectoryEntry e = entry_sample();
  e.modified_unix_seconds.reset();
  const Bytes fields = cat({s("name"), s("a.txt"), s("path"), s("src/a.txt"), s("is_directory"),
                            kFalse, s("size"), u(300)});
  // A missing time and an explicit nil must give the same entry, although the writer itself only
  // ever leaves the field out.
  expect_reads(cat({map(4), fields}), e);
  expect_reads(cat({map(5), fields, s("modified_unix_seconds"), kNil}), e);
  // Index 7 is beyond the five fields and is skipped with its text, and index 4 is the
  // modification time. With the four named fields between them this makes the six entries of the
  // header.
  expect_reads(cat({map(6), u(7), s("skip"), fields, u(4), u(1700000000)}), entry_sample());
  expect_fails<DirectoryEntry>(
      cat({map(3), s("name"), s("a"), s("path"), s("a"), s("is_directory"), kTrue}),
      "missing field `size`");
  // A nil also counts as having seen the field. The second occurrence is an error even though the
  // first left the time empty.
  expect_fails<DirectoryEntry>(cat({map(2), s("modified_unix_seconds"), kNil, u(4), u(1)}),
                               "duplicate field `modified_unix_seconds`");
  expect_fails<DirectoryEntry>(cat({map(1), s("size"), i(-1)}),
                               "invalid value: integer `-1`, expected u64");
  expect_fails<DirectoryEntry>(s("e"),
                               "invalid type: string \"e\", expected struct DirectoryEntry");

  const Bytes page_fields =
      cat({s("path"), s("d"), s("entries"), arr(0), s("has_more"), kFalse, s("capped"), kFalse});
  // `next_offset` may be missing on input, although the writer always emits it, as nil on a last
  // page. The other four fields are required.
  expect_reads(cat({map(4), page_fields}), DirectoryPage{"d", {}, std::nullopt, false, false});
  expect_fails<DirectoryPage>(cat({map(2), s("next_offset"), kNil, s("next_offset"), u(1)}),
                              "duplicate field `next_offset`");
  // 65536 is one above the largest u16, so it must be refused and not wrap round to offset 0.
  expect_fails<DirectoryPage>(cat({map(1), s("next_offset"), u(65536)}),
                              "invalid value: integer `65536`, expected u16");
  expect_fails<DirectoryPage>(cat({map(1), s("entries"), s("x")}),
                              "invalid type: string \"x\", expected a sequence");
  // An error in a list element comes out unchanged, with the element's type in the message and no
  // mention of the list or the index.
  expect_fails<DirectoryPage>(cat({map(1), s("entries"), arr(1), u(1)}),
                              "invalid type: integer `1`, expected struct DirectoryEntry");
  expect_fails<DirectoryPage>(
      cat({map(3), s("path"), s("d"), s("entries"), arr(0), s("capped"), kTrue}),
      "missing field `has_more`");
  expect_fails<FileSearchPage>(cat({map(1), s("entries"), arr(0)}), "missing field `capped`");
  expect_fails<FileSearchPage>(map(0), "missing field `entries`");
}

// ================================================================================================
// File previews

TEST(WorkspaceResponseFilePreview, Goldens) {
  // The kind stands in the same map as the fields, not around them as in the response. The header
  // therefore counts one more than the record has fields: four fields of a text preview give `85`.
  expect_golden(FilePreview{FilePreview::Text{"a", "rust", "x", false}},
                h("85 a4 6b 69 6e 64 a4 74 65 78 74 a4 70 61 74 68 a1 61 a8 6c 61 6e 67 75 61 67 "
                  "65 a4 72 75 73 74 "
                  "a7 63 6f 6e 74 65 6e 74 a1 78 a9 74 72 75 6e 63 61 74 65 64 c2"));
  const Bytes binary =
      h("83 a4 6b 69 6e 64 a6 62 69 6e 61 72 79 a4 70 61 74 68 a3 61 2e 6f a4 73 69 7a 65 03");
  // The bytes are 1 for the header, then 5 + 7 for the kind, 5 + 4 for the path and 5 + 1 for the
  // size.
  ASSERT_EQ(binary.size(), 28u);
  expect_golden(FilePreview{FilePreview::Binary{"a.o", 3}}, binary);
  // An empty byte string is written as an empty array, `90`, and not as an empty bin. The next
  // golden shows that as soon as there is content the bin form `c4` with its length is used.
  expect_golden(
      FilePreview{FilePreview::Image{"i.png", "image/png", 0, 0, {}, false}},
      cat({h("87"), s("kind"), s("image"), s("path"), s("i.png"), s("mime"), s("image/png"),
           s("width"), u(0), s("height"), u(0), s("bytes"), h("90"), s("truncated"), kFalse}));
  expect_golden(FilePreview{FilePreview::Image{"i.png", "image/jpeg", 512, 256, {1, 2, 3}, false}},
                cat({h("87"), s("kind"), s("image"), s("path"), s("i.png"), s("mime"),
                     s("image/jpeg"), s("width"), u(512), s("height"), u(256), s("bytes"),
                     h("c403010203"), s("truncated"), kFalse}));
  // The directory inside the archive has no time, so its own map has three entries. The optional
  // field is left out in nested records just as at the top level.
  expect_golden(FilePreview{FilePreview::Archive{
                    "a.zip", "zip", {ArchiveEntry{"d/", true, 0, std::nullopt}}, true}},
                cat({h("85"), s("kind"), s("archive"), s("path"), s("a.zip"), s("format"), s("zip"),
                     s("entries"), h("91"), h("83"), s("path"), s("d/"), s("is_directory"), kTrue,
                     s("size"), u(0), s("has_more"), kTrue}));
  expect_golden(
      FilePreview{FilePreview::Database{"x.db", "sqlite", 4096, {}, false}},
      cat({h("86"), s("kind"), s("database"), s("path"), s("x.db"), s("format"), s("sqlite"),
           s("size"), u(4096), s("objects"), h("90"), s("has_more"), kFalse}));
  expect_golden(FilePreview{FilePreview::TooLarge{"big", 600000, 524288}},
                cat({h("84"), s("kind"), s("too_large"), s("path"), s("big"), s("size"), u(600000),
                     s("limit"), u(524288)}));
}

TEST(WorkspaceResponseFilePreview, ReadingTable) {
  const FilePreview bin_a{FilePreview::Binary{"a", 1}};
  const std::string variant_range = "invalid value: integer `6`, expected variant index 0 <= i < 6";
  struct Case {
    const char* label;
    Bytes in;
    std::string want;  // "ok": reads as the binary preview of "a" with size 1
  };
  // The kind may come at any place in a map, but in an array it must be first, followed directly
  // by the fields. Length errors count the fields only: an array of four with kind `text` has
  // three fields, hence "invalid length 3". Unlike the kind of a response, this one does not
  // accept the one-entry map with nil. A uint 16 as a field key is refused even when the kind
  // comes first, so here both paths follow the buffered rule for keys.
  const std::vector<Case> cases = {
      {"kind first", cat({map(3), s("kind"), s("binary"), s("path"), s("a"), s("size"), u(1)}),
       "ok"},
      {"kind last", cat({map(3), s("path"), s("a"), s("size"), u(1), s("kind"), s("binary")}),
       "ok"},
      {"bin kind key", cat({map(3), s("path"), s("a"), bin("kind"), s("binary"), s("size"), u(1)}),
       "ok"},
      {"kind 4", cat({map(3), s("kind"), u(4), s("path"), s("a"), s("size"), u(1)}), "ok"},
      {"kind bin", cat({map(3), s("kind"), bin("binary"), s("path"), s("a"), s("size"), u(1)}),
       "ok"},
      {"index key 0", cat({map(3), s("kind"), s("binary"), u(0), s("a"), s("size"), u(1)}), "ok"},
      {"unknown keys skipped",
       cat({map(5), s("x"), map(1), u(1), u(2), s("kind"), s("binary"), u(2), kNil, s("path"),
            s("a"), s("size"), u(1)}),
       "ok"},
      {"array", cat({arr(3), s("binary"), s("a"), u(1)}), "ok"},
      {"array, kind index", cat({arr(3), u(4), s("a"), u(1)}), "ok"},
      {"kind 6", cat({map(1), s("kind"), u(6)}), variant_range},
      {"unknown kind", cat({map(1), s("kind"), s("Binary")}),
       "unknown variant `Binary`, expected one of " + kPreviewKinds},
      {"kind nil", cat({map(1), s("kind"), kNil}),
       "invalid type: unit value, expected variant identifier"},
      {"kind {binary: nil}", cat({map(1), s("kind"), map(1), s("binary"), kNil}),
       "invalid type: map, expected variant identifier"},
      {"no kind", cat({map(2), s("path"), s("a"), s("size"), u(1)}), "missing field `kind`"},
      {"empty map", map(0), "missing field `kind`"},
      {"empty array", arr(0), "missing field `kind`"},
      {"kind twice", cat({map(2), s("kind"), s("binary"), s("kind"), s("binary")}),
       "duplicate field `kind`"},
      {"path twice", cat({map(3), s("kind"), s("binary"), s("path"), s("a"), u(0), s("b")}),
       "duplicate field `path`"},
      {"no size", cat({map(2), s("kind"), s("binary"), s("path"), s("a")}), "missing field `size`"},
      {"uint 16 key", cat({map(3), s("kind"), s("binary"), u16(0), s("a"), s("size"), u(1)}),
       "invalid type: integer `0`, expected field identifier"},
      {"nil key", cat({map(2), s("kind"), s("binary"), kNil, s("a")}),
       "invalid type: unit value, expected field identifier"},
      {"text too short", cat({arr(4), s("text"), s("a"), s("plain_text"), s("x")}),
       "invalid length 3, expected struct variant FilePreview::Text with 4 elements"},
      {"binary too long", cat({arr(4), s("binary"), s("a"), u(1), u(2)}),
       "invalid length 3, expected 2 elements in sequence"},
      {"width too large", cat({map(2), s("kind"), s("image"), s("width"), u(1ull << 32)}),
       "invalid value: integer `4294967296`, expected u32"},
      {"size -1", cat({map(2), s("kind"), s("binary"), s("size"), i(-1)}),
       "invalid value: integer `-1`, expected u64"},
      {"size text", cat({map(2), s("kind"), s("binary"), s("size"), s("1")}),
       "invalid type: string \"1\", expected u64"},
      {"true", kTrue, "invalid type: boolean `true`, expected internally tagged enum FilePreview"},
      {"integer", u(3), "invalid type: integer `3`, expected internally tagged enum FilePreview"},
      {"entries not a list", cat({map(2), s("kind"), s("archive"), s("entries"), bin("")}),
       "invalid type: byte array, expected a sequence"},
  };
  // The two paths are compared separately so that a failure names the one that differs. For "ok"
  // the text alone would not show what was read, so the value is compared as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(direct_text<FilePreview>(c.in), c.want) << "direct";
    EXPECT_EQ(buffered_text<FilePreview>(c.in), c.want) << "buffered";
    if (c.want == "ok") expect_reads(c.in, bin_a);
  }
  // Read directly the kind takes any unsigned encoding; from a buffered value only fixint,
  // uint 8 and uint 64.
  const Bytes u16_kind = cat({map(3), s("kind"), u16(4), s("path"), s("a"), s("size"), u(1)});
  EXPECT_EQ(direct_text<FilePreview>(u16_kind), "ok");
  EXPECT_EQ(buffered_text<FilePreview>(u16_kind),
            "invalid type: integer `4`, expected variant identifier");
  // The same difference seen through a whole response: with the outer kind first the preview is
  // read directly, with the value first it has been buffered, and the uint 16 kind is then
  // refused.
  EXPECT_EQ(direct_text<Resp>(kind_first("file", u16_kind)), "ok");
  EXPECT_EQ(direct_text<Resp>(value_first("file", u16_kind)),
            "invalid type: integer `4`, expected variant identifier");
  // The byte string of an image is a bin or an array of integers on both paths.
  const FilePreview img{FilePreview::Image{"p", "image/png", 1, 1, {7, 8}, false}};
  // Six entries without `bytes`, so that each case below can add the byte data in its own form and
  // reach the seven that the header announces.
  const Bytes img_fields = cat({s("kind"), s("image"), s("path"), s("p"), s("mime"), s("image/png"),
                                s("width"), u(1), s("height"), u(1), s("truncated"), kFalse});
  expect_reads(cat({map(7), img_fields, s("bytes"), bin("\x07\x08")}), img);
  expect_reads(cat({map(7), img_fields, s("bytes"), arr(2), u(7), u(8)}), img);
  // Each integer of such a list has to fit a byte. 256 is the first that does not, and it is
  // refused instead of being cut to 0.
  expect_fails<FilePreview>(cat({map(7), img_fields, s("bytes"), arr(1), u(256)}),
                            "invalid value: integer `256`, expected u8");
}

TEST(WorkspaceResponseFilePreview, PositionalFormsOfEachKind) {
  struct Kind {
    FilePreview sample;
    const char* variant;
  };
  const std::vector<Kind> kinds = {
      {FilePreview{FilePreview::Text{"a", "rust", "x", false}}, "Text"},
      {FilePreview{FilePreview::Image{"a", "image/png", 2, 3, {1}, false}}, "Image"},
      {FilePreview{FilePreview::Archive{"a", "zip", {ArchiveEntry{"e", false, 1, 2}}, false}},
       "Archive"},
      {FilePreview{
           FilePreview::Database{"a", "sqlite", 9, {DatabaseObject{"i", "index", "t", {}}}, true}},
       "Database"},
      {FilePreview{FilePreview::Binary{"a", 3}}, "Binary"},
      {FilePreview{FilePreview::TooLarge{"a", 3, 1}}, "TooLarge"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.variant);
    // Element 0 is the kind, so a preview with n fields yields n + 1 elements. For `Binary` that
    // is three elements and two fields.
    const auto els = elements_of(k.sample);  // the kind, then the fields
    const std::size_t fields = els.size() - 1;
    expect_reads(array_of(els, els.size()), k.sample);
    // Taking `fields` elements gives the kind and all fields but the last. For `Binary` this is an
    // array of two, and the message says "invalid length 1 ... with 2 elements", because the kind
    // is left out of both numbers.
    expect_fails<FilePreview>(
        array_of(els, fields),
        fmt::format("invalid length {}, expected struct variant FilePreview::{} with {} elements",
                    fields - 1, k.variant, fields));
    // Unlike in `expect_positional`, both paths give the same message for a surplus element. A
    // third field after `Binary` gives "invalid length 3, expected 2 elements in sequence" in
    // either case.
    auto longer = els;
    longer.push_back(kNil);
    expect_fails<FilePreview>(array_of(longer, longer.size()),
                              fmt::format("invalid length {}, expected {} element{} in sequence",
                                          fields + 1, fields, fields == 1 ? "" : "s"));
  }
}

// ================================================================================================
// Archive and database listings

TEST(WorkspaceResponseListings, GoldensAndReading) {
  expect_golden(ArchiveEntry{"a", false, 1, std::nullopt},
                cat({h("83"), s("path"), s("a"), s("is_directory"), kFalse, s("size"), u(1)}));
  expect_golden(ArchiveEntry{"a", false, 1, 2},
                cat({h("84"), s("path"), s("a"), s("is_directory"), kFalse, s("size"), u(1),
                     s("modified_unix_seconds"), u(2)}));
  // Used both alone and inside the table below, so the nested column is checked against the same
  // bytes as the single one.
  const DatabaseColumn id{"id", "INTEGER", false, true};
  const Bytes id_bytes = cat({h("84"), s("name"), s("id"), s("declared_type"), s("INTEGER"),
                              s("nullable"), kFalse, s("primary_key"), kTrue});
  expect_golden(id, id_bytes);
  expect_golden(
      DatabaseObject{"t", "table", std::nullopt, {id}},
      cat({h("83"), s("name"), s("t"), s("kind"), s("table"), s("columns"), h("91"), id_bytes}));
  // An index names its table and has an empty column list. The list is still written, as `90`,
  // while a missing `table_name` is left out, which is why the table above has only three entries.
  expect_golden(DatabaseObject{"i", "index", "t", {}},
                cat({h("84"), s("name"), s("i"), s("kind"), s("index"), s("table_name"), s("t"),
                     s("columns"), h("90")}));
  mp::CountWriter c{mp::CountSink()};
  DatabaseObject::encoded_size(DatabaseObject{"i", "index", "t", {}}, c);
  // 19 is the header with the keys `name`, `kind` and `columns`, 1 + 5 + 5 + 8. Then come "i" with
  // 2, "index" with 6, the key `table_name` with 11, "t" with 2 and the empty list with 1,
  // together 41 bytes.
  EXPECT_EQ(mp::count_result(c), 19u + 2 + 6 + 11 + 2 + 1);

  const ArchiveEntry plain{"a", false, 1, std::nullopt};
  // Nil and absence mean the same for the time, here on both paths and with the written
  // three-entry form as the second input.
  expect_reads(cat({map(4), s("path"), s("a"), s("is_directory"), kFalse, s("size"), u(1),
                    s("modified_unix_seconds"), kNil}),
               plain);
  expect_reads(cat({map(3), s("path"), s("a"), s("is_directory"), kFalse, s("size"), u(1)}), plain);
  expect_fails<ArchiveEntry>(cat({map(1), s("size"), i(-1)}),
                             "invalid value: integer `-1`, expected u64");
  expect_fails<ArchiveEntry>(
      cat({map(2), s("modified_unix_seconds"), kNil, s("modified_unix_seconds"), u(1)}),
      "duplicate field `modified_unix_seconds`");
  expect_fails<DatabaseColumn>(
      cat({map(3), s("name"), s("id"), s("declared_type"), s(""), s("nullable"), kTrue}),
      "missing field `primary_key`");
  // Both `table_name` and `columns` are absent, but only the second is reported, since the first
  // is optional on input.
  expect_fails<DatabaseObject>(cat({map(2), s("name"), s("t"), s("kind"), s("view")}),
                               "missing field `columns`");
  expect_fails<DatabaseObject>(cat({map(1), s("columns"), u(1)}),
                               "invalid type: integer `1`, expected a sequence");
  expect_fails<DatabaseObject>(cat({map(1), s("columns"), arr(1), kTrue}),
                               "invalid type: boolean `true`, expected struct DatabaseColumn");
  // The reader does not check `kind` against the three names.
  expect_reads(cat({map(3), s("name"), s("t"), s("kind"), s("trigger"), s("columns"), arr(0)}),
               DatabaseObject{"t", "trigger", std::nullopt, {}});
}

// ================================================================================================
// Content pages

TEST(WorkspaceResponseContentPage, GoldensAndReading) {
  const Bytes golden =
      h("83 a5 62 79 74 65 73 c4 03 2b 61 0a ab 6e 65 78 74 5f 63 75 72 73 6f 72 c0 a9 74 72 75 6e "
        "63 61 74 65 64 c2");
  // 1 byte for the header, 6 + 5 for the data with its two-byte bin header, 12 + 1 for the nil
  // cursor and 10 + 1 for the flag.
  ASSERT_EQ(golden.size(), 36u);
  expect_golden(last_page(), golden);
  const Bytes cursor = enc(ContentPage{{}, "1024", true});
  // Searches for the encoded key directly followed by its value: `ab` starts the 11 characters of
  // `next_cursor`, and `a4` the four digits. The cursor must be text even when it looks like a
  // number.
  EXPECT_NE(hex(cursor).find("ab6e6578745f637572736f72a431303234"), std::string::npos);
  expect_golden(
      ContentPage{{}, std::nullopt, false},
      cat({h("83"), s("bytes"), h("90"), s("next_cursor"), kNil, s("truncated"), kFalse}));

  const ContentPage plain{velomink::base::to_bytes("x"), std::nullopt, false};
  // The cursor may be missing, nil or given under its index, and the data may be a bin or a list
  // of integers. All of these must lead to the same page.
  expect_reads(cat({map(2), s("bytes"), bin("x"), s("truncated"), kFalse}), plain);
  expect_reads(cat({map(3), u(0), bin("x"), u(1), kNil, u(2), kFalse}), plain);
  expect_reads(cat({map(2), s("bytes"), arr(1), u('x'), s("truncated"), kFalse}), plain);
  expect_fails<ContentPage>(cat({map(1), s("bytes"), bin("x")}), "missing field `truncated`");
  // Two required fields are missing here, and the one earlier in field order, `bytes`, is
  // reported.
  expect_fails<ContentPage>(cat({map(1), s("next_cursor"), s("1")}), "missing field `bytes`");
  expect_fails<ContentPage>(cat({map(2), s("next_cursor"), kNil, s("next_cursor"), s("1")}),
                            "duplicate field `next_cursor`");
  expect_fails<ContentPage>(cat({map(1), s("next_cursor"), u(1)}),
                            "invalid type: integer `1`, expected a string");
  // Text is no substitute for a bin: a string is refused for the byte data although it would have
  // the same content bytes.
  expect_fails<ContentPage>(cat({map(1), s("bytes"), s("x")}),
                            "invalid type: string \"x\", expected a sequence");
  expect_fails<ContentPage>(cat({map(1), s("truncated"), kNil}),
                            "invalid type: unit value, expected a boolean");
  expect_fails<ContentPage>(u(1), "invalid type: integer `1`, expected struct ContentPage");
}

// ================================================================================================
// Git records

TEST(WorkspaceResponseGit, StatusAndMutationRecords) {
  const GitChange untracked{"new.txt", std::nullopt, "untracked", false};
  // `old_path` is written as nil when there is none, so a change always has four entries. On input
  // the key may be missing, as the first reading case below shows.
  const Bytes change = cat({h("84"), s("path"), s("new.txt"), s("old_path"), kNil, s("status"),
                            s("untracked"), s("staged"), kFalse});
  expect_golden(untracked, change);
  expect_golden(GitStatus{"main", {}, kFingerprint},
                cat({h("83"), s("branch"), s("main"), s("changes"), h("90"), s("fingerprint"),
                     s(kFingerprint)}));
  expect_golden(
      GitMutationResult{"git-5", detached_summary()},
      cat({h("82"), s("operation_id"), s("git-5"), s("summary"), enc(detached_summary())}));

  expect_reads(
      cat({map(3), s("path"), s("new.txt"), s("status"), s("untracked"), s("staged"), kFalse}),
      untracked);
  expect_reads(cat({map(5), s("zz"), arr(0), s("path"), s("new.txt"), s("status"), s("untracked"),
                    s("staged"), kFalse, u(9), kNil}),
               untracked);
  expect_fails<GitChange>(cat({map(2), s("path"), s("x"), s("status"), s("added")}),
                          "missing field `staged`");
  expect_fails<GitChange>(cat({map(2), s("old_path"), kNil, s("old_path"), s("a")}),
                          "duplicate field `old_path`");
  expect_fails<GitStatus>(cat({map(1), s("changes"), arr(1), s("x")}),
                          "invalid type: string \"x\", expected struct GitChange");
  expect_fails<GitStatus>(cat({map(2), s("branch"), s("m"), s("changes"), arr(0)}),
                          "missing field `fingerprint`");
  expect_fails<GitMutationResult>(cat({map(1), s("operation_id"), s("git-1")}),
                                  "missing field `summary`");
  // The empty map is a valid value but not a valid summary. The nested record fails first and its
  // message is passed on, so `operation_id`, which is missing as well, is not mentioned.
  expect_fails<GitMutationResult>(cat({map(1), s("summary"), map(0)}), "missing field `branch`");
  expect_fails<GitMutationResult>(kNil,
                                  "invalid type: unit value, expected struct GitMutationResult");
}

TEST(WorkspaceResponseGit, SummaryAndRefs) {
  // The fingerprint is spelled out as header and raw bytes: `d9` is the string form with a
  // one-byte length and `40` is 64. Building it with `s` would have left the choice of header to
  // the writer under test.
  expect_golden(
      detached_summary(),
      cat({h("88"), s("branch"), h("a0"), s("upstream"), kNil, s("ahead"), h("00"), s("behind"),
           h("00"), s("staged_count"), h("00"), s("unstaged_count"), h("00"), s("untracked_count"),
           h("00"), s("fingerprint"), h("d940"), velomink::base::to_bytes(kFingerprint)}));
  const Bytes rest =
      cat({s("ahead"), u(0), s("behind"), u(0), s("staged_count"), u(0), s("unstaged_count"), u(0),
           s("untracked_count"), u(0), s("fingerprint"), s(kFingerprint)});
  // Seven entries, as `upstream` is left out. That is read as no upstream, the same as the nil in
  // the golden.
  expect_reads(cat({map(7), s("branch"), s(""), rest}), detached_summary());
  GitSummary five = detached_summary();
  five.untracked_count = 5;
  const Bytes five_rest = cat({s("ahead"), u(0), s("behind"), u(0), s("staged_count"), u(0),
                               s("unstaged_count"), u(0), s("fingerprint"), s(kFingerprint)});
  // Eight entries: the branch, the five of `five_rest`, index 6 for `untracked_count` and the
  // unknown index 8. The count is given as `d0 05`, a signed encoding of 5, which an unsigned
  // field accepts.
  expect_reads(cat({map(8), s("branch"), s(""), five_rest, u(6), h("d005"), u(8), s("skipped")}),
               five);
  expect_fails<GitSummary>(cat({map(1), s("branch"), s("")}), "missing field `ahead`");
  expect_fails<GitSummary>(map(0), "missing field `branch`");
  expect_fails<GitSummary>(cat({map(2), s("upstream"), kNil, s("upstream"), s("o/m")}),
                           "duplicate field `upstream`");
  expect_fails<GitSummary>(cat({map(1), s("behind"), u(1ull << 32)}),
                           "invalid value: integer `4294967296`, expected u32");
  expect_fails<GitSummary>(cat({map(1), kFalse, u(1)}),
                           "invalid type: boolean `false`, expected field identifier");

  const GitRef ref{"refs/heads/main", "main", "branch", false, "abc"};
  expect_golden(ref, cat({h("85"), s("name"), s("refs/heads/main"), s("short_name"), s("main"),
                          s("kind"), s("branch"), s("current"), kFalse, s("oid"), s("abc")}));
  expect_fails<GitRef>(cat({map(1), s("current"), u(1)}),
                       "invalid type: integer `1`, expected a boolean");
  expect_fails<GitRef>(cat({map(4), s("name"), s("n"), s("short_name"), s("n"), s("kind"), s("tag"),
                            s("current"), kTrue}),
                       "missing field `oid`");

  // The git_refs payload: an empty list, and the array 16 header from 16 entries.
  EXPECT_EQ(hex(enc(Resp{Resp::GitRefs{}})),
            hex(cat({map(2), s("kind"), s("git_refs"), s("value"), h("90")})));
  // The one-byte array header holds at most 15 elements, so 16 is the smallest list that needs the
  // three-byte form `dc 00 10`.
  const Bytes sixteen = enc(Resp{Resp::GitRefs(16, ref)});
  // The bytes before the first element are 1 for the map, 5 for `kind`, 9 for `git_refs`, 6 for
  // `value` and 3 for the array header. The factor 2 is there because each byte takes two hex
  // digits.
  EXPECT_EQ(hex(sixteen).substr(0, 2 * (1 + 5 + 9 + 6 + 3)),
            hex(cat({map(2), s("kind"), s("git_refs"), s("value"), h("dc0010")})));
  auto back = direct<Resp>(sixteen);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(std::get<Resp::GitRefs>(back->value).size(), 16u);
}

TEST(WorkspaceResponseGit, HistoryAndCommitDetail) {
  const Bytes empty_last = cat({h("82"), s("items"), h("90"), s("next_cursor"), kNil});
  ASSERT_EQ(empty_last.size(), 21u);
  expect_golden(GitHistoryPage{}, empty_last);

  GitHistoryItem root{"o", "o", "s", "a", 0, {}, {}};
  const Bytes root_bytes = cat({h("87"), s("oid"), s("o"), s("short_oid"), s("o"), s("subject"),
                                s("s"), s("author"), s("a"), s("authored_at_unix_ms"), h("00"),
                                s("decorations"), h("90"), s("parent_oids"), h("90")});
  expect_golden(root, root_bytes);
  // 2^32 is the smallest value that no longer fits a uint 32, so it switches the field to the
  // marker `cf` with eight bytes.
  root.authored_at_unix_ms = 4294967296ull;
  EXPECT_NE(hex(enc(root)).find("cf0000000100000000"), std::string::npos);
  mp::CountWriter c{mp::CountSink()};
  git_history_item_encoded_len(root, c);
  // Zero took one byte in `root_bytes` and the new time takes nine, so the size grows by exactly
  // 8. The optional-looking empty lists stay in the record as `90` and are counted.
  EXPECT_EQ(mp::count_result(c), root_bytes.size() + 8);

  expect_reads(cat({map(1), s("items"), arr(0)}), GitHistoryPage{});
  expect_reads(cat({map(2), s("items"), arr(0), s("next_cursor"), kNil}), GitHistoryPage{});
  expect_fails<GitHistoryPage>(map(0), "missing field `items`");
  const Bytes items_bin = cat({map(1), s("items"), bin("\x01")});
  // The same split as for the lists in a response: the direct path steps into the bin and rejects
  // its first byte, and the buffered path rejects the bin.
  EXPECT_EQ(direct_text<GitHistoryPage>(items_bin),
            "invalid type: integer `1`, expected struct GitHistoryItem");
  EXPECT_EQ(buffered_text<GitHistoryPage>(items_bin),
            "invalid type: byte array, expected a sequence");

  const GitHistoryItem item = item_sample();
  // One map mixes text, bin and index keys to show that each key is interpreted on its own. Index
  // 4 is the time, and index 7 is past the last field, so its array is skipped whole. That makes
  // the eight entries announced below.
  const Bytes item_fields = cat({s("oid"), s(item.oid), bin("short_oid"), s(item.short_oid),
                                 bin("subject"), s(item.subject), s("author"), s(item.author), u(4),
                                 u(item.authored_at_unix_ms), u(7), arr(1), kNil, s("decorations"),
                                 arr(1), s("HEAD -> main"), s("parent_oids"), arr(1), s("ffee")});
  expect_reads(cat({map(8), item_fields}), item);
  expect_fails<GitHistoryItem>(cat({map(2), s("oid"), s("a"), s("oid"), s("b")}),
                               "duplicate field `oid`");
  expect_fails<GitHistoryItem>(cat({map(1), s("authored_at_unix_ms"), i(-1)}),
                               "invalid value: integer `-1`, expected u64");
  expect_fails<GitHistoryItem>(cat({map(1), s("decorations"), arr(1), u(1)}),
                               "invalid type: integer `1`, expected a string");
  expect_fails<GitHistoryItem>(cat({map(1), s("parent_oids"), s("p")}),
                               "invalid type: string \"p\", expected a sequence");

  const Bytes detail_item = cat({s("item"), enc(item)});
  expect_fails<GitCommitDetail>(cat({map(2), detail_item, s("changed_paths"), arr(0)}),
                                "missing field `body`");
  // The body contains line breaks and the diff page holds raw bytes. Both are carried through
  // unchanged, as the comparison with the parts encoded on their own shows.
  const GitCommitDetail detail{
      item, "subject\n\nbody", {GitChange{"a.txt", std::nullopt, "m", false}}, last_page()};
  expect_golden(
      detail,
      cat({h("84"), detail_item, s("body"), s("subject\n\nbody"), s("changed_paths"), h("91"),
           enc(GitChange{"a.txt", std::nullopt, "m", false}), s("diff"), enc(last_page())}));
}

// ================================================================================================
// Shell records

TEST(WorkspaceResponseShell, Goldens) {
  // `50` is 80 columns and `18` is 24 rows. The missing exit code is present as nil at the end.
  const Bytes descriptor = cat({h("87"), s("shell_id"), s("shell-1"), s("title"), s("Shell 1"),
                                s("cols"), h("50"), s("rows"), h("18"), s("last_output_seq"),
                                h("00"), s("exited"), kFalse, s("exit_code"), kNil});
  ASSERT_EQ(descriptor.size(), 80u);
  expect_golden(shell1(), descriptor);
  mp::CountWriter c{mp::CountSink()};
  shell_descriptor_encoded_len(shell1(), c);
  EXPECT_EQ(mp::count_result(c), 80u);

  const Bytes created =
      cat({h("85"), s("descriptor"), descriptor, s("first_output_seq"), h("00"),
           s("last_output_seq"), h("00"), s("bytes"), h("90"), s("complete_screen"), kFalse});
  expect_golden(new_shell_snapshot(), created);
  // The wrapper `ShellCreated` adds nothing to the payload: the bytes after the key `value` are
  // those of the bare snapshot, so the two messages differ only in the kind.
  expect_golden(Resp{ShellCreated{new_shell_snapshot()}}, kind_first("shell_created", created));
  expect_golden(Resp{new_shell_snapshot()}, kind_first("shell_snapshot", created));
  expect_golden(Resp{Resp::ShellList{}}, kind_first("shell_list", h("90")));

  // Each exit code takes the shortest form. Non-negative values use the unsigned markers, so 200
  // is `cc c8` and 65536 is a uint 32. -32 is the lowest value that fits a single byte, -33 needs
  // an int 8, -200 an int 16 and the minimum of the type an int 32.
  for (const auto& [code, bytes] : std::vector<std::pair<std::int32_t, std::string>>{
           {-1, "ff"},
           {200, "ccc8"},
           {-200, "d1ff38"},
           {-32, "e0"},
           {-33, "d0df"},
           {127, "7f"},
           {std::numeric_limits<std::int32_t>::min(), "d280000000"},
           {65536, "ce00010000"}}) {
    SCOPED_TRACE(code);
    ShellDescriptor d = shell1();
    d.exit_code = code;
    const Bytes out = enc(d);
    // The exit code is the last field, so its encoding is the tail of the output. `bytes` is hex
    // text, and half its length is the number of bytes to compare.
    EXPECT_EQ(hex(Bytes(out.end() - static_cast<std::ptrdiff_t>(bytes.size() / 2), out.end())),
              bytes);
    expect_reads(out, d);
  }
}

TEST(WorkspaceResponseShell, ReadingTable) {
  const ShellDescriptor d = shell1();
  // All entries but `exit_code`, which may be missing. The first entry is 17 bytes long, 9 for the
  // key `shell_id` and 8 for "shell-1"; the case with the capitalised key cuts it off at that
  // offset and puts `Shell_id` in its place.
  const Bytes fields6 =
      cat({s("shell_id"), s("shell-1"), s("title"), s("Shell 1"), s("cols"), u(80), s("rows"),
           u(24), s("last_output_seq"), u(0), s("exited"), kFalse});
  expect_reads(cat({map(6), fields6}), d);
  // Each of the following cases supplies a few more fields in order, and the error names the next
  // one that is required.
  expect_fails<ShellDescriptor>(cat({map(1), s("shell_id"), s("s")}), "missing field `title`");
  expect_fails<ShellDescriptor>(cat({map(2), s("shell_id"), s("s"), s("title"), s("t")}),
                                "missing field `cols`");
  expect_fails<ShellDescriptor>(cat({map(5), s("shell_id"), s("s"), s("title"), s("t"), s("cols"),
                                     u(1), s("rows"), u(1), s("last_output_seq"), u(0)}),
                                "missing field `exited`");
  expect_fails<ShellDescriptor>(cat({map(2), s("exit_code"), kNil, s("exit_code"), u(1)}),
                                "duplicate field `exit_code`");
  // 2147483648 is one above the largest i32. As the encoding is unsigned, a plain conversion would
  // turn it into a negative exit code, so it has to be refused.
  expect_fails<ShellDescriptor>(cat({map(1), s("exit_code"), u(2147483648ull)}),
                                "invalid value: integer `2147483648`, expected i32");
  expect_fails<ShellDescriptor>(cat({map(1), s("rows"), u(65536)}),
                                "invalid value: integer `65536`, expected u16");
  expect_fails<ShellDescriptor>(cat({map(1), s("exited"), u(1)}),
                                "invalid type: integer `1`, expected a boolean");
  // Keys are compared byte for byte.
  expect_fails<ShellDescriptor>(
      cat({map(7), s("Shell_id"), s("shell-1"), cat({Bytes(fields6.begin() + 17, fields6.end())}),
           s("exit_code"), kNil}),
      "missing field `shell_id`");
  // An empty array is a legal form for a record but has none of its fields. The message comes from
  // the nested descriptor and gives its length, 7.
  expect_fails<ShellSnapshot>(cat({map(1), s("descriptor"), arr(0)}),
                              "invalid length 0, expected struct ShellDescriptor with 7 elements");
  expect_fails<ShellSnapshot>(cat({map(1), s("bytes"), arr(1), i(-1)}),
                              "invalid value: integer `-1`, expected u8");
  const ShellSnapshot with_output{d, 1, 2, velomink::base::to_bytes("out"), false};
  expect_reads(enc(with_output), with_output);
  // Output bytes sent as a list of three integers give the same snapshot as the bin form that
  // `enc` writes in the line before.
  expect_reads(
      cat({map(5), s("descriptor"), enc(d), s("first_output_seq"), u(1), s("last_output_seq"), u(2),
           s("bytes"), arr(3), u('o'), u('u'), u('t'), s("complete_screen"), kFalse}),
      with_output);
  // An empty shell list, direct and buffered; a bin in its place on the direct path.
  EXPECT_TRUE(direct<Resp>(kind_first("shell_list", bin(""))).has_value());
}

}  // namespace
