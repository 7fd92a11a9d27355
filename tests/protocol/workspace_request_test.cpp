// Workspace request envelope, operation tagging, argument records, diff target and unit enums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding.hpp"
#include "protocol/msgpack_test.hpp"
#include "protocol/workspace/request.hpp"

namespace mp = velomink::protocol::msgpack;
using velomink::base::Bytes;
using velomink::protocol::AdjacentCodec;
using velomink::protocol::GitCommitAction;
using velomink::protocol::GitDiffTarget;
using velomink::protocol::GitRemoteOperation;
using velomink::protocol::GitResetMode;
using velomink::protocol::ImageVariant;
using velomink::protocol::WorkspaceRequest;
using velomink::protocol::WorkspaceRequestEnvelope;
using Req = WorkspaceRequest;

namespace {

using msgpack_test::hx;

// MessagePack input built piece by piece, each piece in its shortest form.
class In {
 public:
  // Writes only the header, so the caller must append n keys and n values, in order, after it.
  // Nothing compares the count with what follows, and that is how the tables build broken input:
  // map(5) followed by a single key is the truncated envelope row.
  In& map(std::size_t n) {
    return put([&](auto& w) { w.map_header(n); });
  }
  // Like map, this emits the element count alone. arr(2).str("a").uint(1) becomes 92 a1 61 01, and
  // the elements are whatever the next two calls append.
  In& arr(std::size_t n) {
    return put([&](auto& w) { w.array_header(n); });
  }
  In& str(std::string_view s) {
    return put([&](auto& w) { w.str(s); });
  }
  // Picks the smallest unsigned form for the value, so 5 is one byte and 65536 takes five. A row
  // that needs a wider form of a small number, such as index 2 as uint 16, has to spell it with
  // hex("cd 00 02").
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
  // Same bytes as a text but under a bin header. The tables use it to check where the reader takes
  // bin as text (keys, names, strings) and where it treats it as a byte array or a sequence of
  // integers.
  In& bin(std::string_view s) {
    return put([&](auto& w) {
      w.bin_header(s.size());
      w.raw(velomink::base::as_bytes(s));
    });
  }
  // The way out of the shortest-form rule: the digits go in as they are, so a row can hold a wider
  // integer form, a float, invalid UTF-8 or a bare bin header that the other calls would not
  // produce.
  In& hex(std::string_view h) { return raw(hx(h)); }
  // Splices bytes that are already encoded. Inside a map or array, b has to be exactly one
  // complete value, or the counts of the headers around it no longer match.
  In& raw(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // Lets a finished chain be passed directly where Bytes is expected, as in the case tables. Where
  // the type is deduced or two sides are compared, the tests write Bytes(In()...) to force the
  // conversion.
  operator Bytes() const { return out_; }  // NOLINT: builders convert freely

 private:
  // Shared body of the typed builder calls. It returns the builder itself so calls chain, and the
  // pieces add up in out_ in call order.
  template <class Fn>
  In& put(Fn&& fn) {
    // A new writer is made for each piece over the same buffer. Nothing is remembered between
    // pieces, so an unfinished map or a surplus element is accepted here and is left for the
    // reader under test to refuse.
    mp::VecWriter w{mp::VecSink(out_)};
    fn(w);
    return *this;
  }
  Bytes out_;
};

// C defaults to the type's own codec and can be replaced to encode T in another way. Type and
// codec are template arguments here as in decode and encoded_len, so one test can use the same
// pair for all three.
template <class T, class C = mp::Codec<T>>
Bytes enc(const T& v) {
  // A failed encode is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. The caller then gets empty bytes, so a comparison with a
  // non-empty golden value fails as well.
  auto b = mp::encode<T, C>(v);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Folds success and failure into one string, so a table needs a single expected column and a
// mismatch prints the actual error text. It says nothing about the decoded value, which the
// callers compare separately.
std::string text_of(const mp::DecodeResult<Req>& r) {
  return r ? "ok" : r.error().text();
}

// {"op": op, "args": args} (direct path) or {"args": args, "op": op} (buffered path).
enum class Order { OpFirst, ArgsFirst };
// The order decides how the arguments are read. With "op" first the reader already knows the
// operation when it reaches "args"; with "args" first it has to hold the value until the name
// arrives. The args must be one complete encoded value, since the map header promises two entries.
Bytes op_map(Order o, std::string_view op, const Bytes& args) {
  if (o == Order::OpFirst) return In().map(2).str("op").str(op).str("args").raw(args);
  return In().map(2).str("args").raw(args).str("op").str(op);
}
mp::DecodeResult<Req> read_op(const Bytes& in) {
  return mp::decode<Req>(in);
}

// Wraps an argument record in the request's variant, so tables can write req(Req::Cancel{"t"}).
// The record is taken by value and moved, which avoids a second copy of its strings and lists.
template <class A>
Req req(A a) {
  return Req{Req::Variant(std::move(a))};
}

// The value is written as `golden`, counted as its length, and read back unchanged.
template <class T, class C = mp::Codec<T>>
void expect_golden(const T& value, const Bytes& golden) {
  // Both sides are compared as hex, so a mismatch prints as readable digits that can be set beside
  // the golden string.
  EXPECT_EQ(velomink::base::hex_encode(enc<T, C>(value)), velomink::base::hex_encode(golden));
  // The length comes from a separate counting pass, not from the bytes just written, so this
  // catches the two disagreeing. The extra parentheses keep the comma in the template argument
  // list from splitting the macro's arguments.
  EXPECT_EQ((mp::encoded_len<T, C>(value)), golden.size());
  // Reading starts from the golden bytes and not from the encoder's output, so a writer and reader
  // that share the same mistake cannot agree with each other unnoticed.
  auto back = mp::decode<T, C>(golden);
  // Stops before the dereference below. ASSERT returns from this helper only, so the calling test
  // goes on with its next golden value.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == value);
}

// The variant names of the 25 operations with arguments, as the error texts carry them.
const std::vector<std::pair<std::string, std::string>> kStructOps = {
    {"cancel", "Cancel"},
    {"list_directory", "ListDirectory"},
    {"search_files", "SearchFiles"},
    {"read_file", "ReadFile"},
    {"git_diff", "GitDiff"},
    {"git_history", "GitHistory"},
    {"git_commit_detail", "GitCommitDetail"},
    {"git_stage", "GitStage"},
    {"git_unstage", "GitUnstage"},
    {"git_discard", "GitDiscard"},
    {"git_apply_patch", "GitApplyPatch"},
    {"git_checkout", "GitCheckout"},
    {"git_create_branch", "GitCreateBranch"},
    {"git_rename_branch", "GitRenameBranch"},
    {"git_delete_branch", "GitDeleteBranch"},
    {"git_create_tag", "GitCreateTag"},
    {"git_commit", "GitCommit"},
    {"git_remote", "GitRemote"},
    {"git_commit_action", "GitCommitAction"},
    {"git_reset", "GitReset"},
    {"shell_create", "ShellCreate"},
    {"shell_input", "ShellInput"},
    {"shell_resize", "ShellResize"},
    {"shell_snapshot", "ShellSnapshot"},
    {"shell_close", "ShellClose"},
};
// The six operations without arguments. With the 25 above they make up the 31 names of the
// protocol, so a new operation has to be added to one of the two lists to be covered by the record
// tests.
const std::vector<std::pair<std::string, std::string>> kUnitOps = {
    {"capabilities", "Capabilities"}, {"git_summary", "GitSummary"},
    {"git_status", "GitStatus"},      {"git_list_refs", "GitListRefs"},
    {"shell_list", "ShellList"},      {"shell_close_all", "ShellCloseAll"},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing: the byte sequences fixed for the protocol.

TEST(WorkspaceRequestGolden, OperationsAsTheAppReadsThem) {
  // {"op": "capabilities"}: no "args" entry.
  expect_golden(req(Req::Capabilities{}), hx("81 a2 6f70 ac 6361706162696c6974696573"));
  // {"op": "cancel", "args": {"target_request_id": "r1"}}
  expect_golden(req(Req::Cancel{"r1"}), hx("82 a2 6f70 a6 63616e63656c a4 61726773 81"
                                           "b1 7461726765745f726571756573745f6964 a2 7231"));
  // git_delete_branch topic, force: 46 bytes.
  expect_golden(req(Req::GitDeleteBranch{"topic", true}),
                hx("82 a2 6f 70 b1 67 69 74 5f 64 65 6c 65 74 65 5f 62 72 61 6e 63 68 a4 61 72 67"
                   "73 82 a4 6e 61 6d 65 a5 74 6f 70 69 63 a5 66 6f 72 63 65 c3"));
  // git_stage src, README.md: 41 bytes.
  expect_golden(req(Req::GitStage{{"src", "README.md"}}),
                hx("82 a2 6f 70 a9 67 69 74 5f 73 74 61 67 65 a4 61 72 67 73 81 a5 70 61 74 68 73"
                   "92 a3 73 72 63 a9 52 45 41 44 4d 45 2e 6d 64"));
  // git_remote pull: 31 bytes.
  expect_golden(req(Req::GitRemote{GitRemoteOperation::Pull}),
                hx("82 a2 6f 70 aa 67 69 74 5f 72 65 6d 6f 74 65 a4 61 72 67 73 81 a4 6b 69 6e 64"
                   "a4 70 75 6c 6c"));
  // shell_resize shell-1 120 x 40: 52 bytes.
  expect_golden(
      req(Req::ShellResize{"shell-1", 120, 40}),
      hx("82 a2 6f 70 ac 73 68 65 6c 6c 5f 72 65 73 69 7a 65 a4 61 72 67 73 83 a8 73 68"
         "65 6c 6c 5f 69 64 a7 73 68 65 6c 6c 2d 31 a4 63 6f 6c 73 78 a4 72 6f 77 73 28"));
  // shell_list: 15 bytes.
  expect_golden(req(Req::ShellList{}), hx("81 a2 6f 70 aa 73 68 65 6c 6c 5f 6c 69 73 74"));
  // git_diff of the working tree, first page: three args entries, "cursor" present as nil.
  expect_golden(req(Req::GitDiff{GitDiffTarget{GitDiffTarget::WorkingTree{}}, std::nullopt, 65536}),
                In().map(2)
                    .str("op")
                    .str("git_diff")
                    .str("args")
                    .map(3)
                    .str("target")
                    .map(1)
                    .str("kind")
                    .str("working_tree")
                    .str("cursor")
                    .nil()
                    .str("max_bytes")
                    .hex("ce 00 01 00 00"));
  // An empty byte vector is the empty array, never an empty bin.
  expect_golden(req(Req::ShellInput{"s", 1, {}}), In().map(2)
                                                      .str("op")
                                                      .str("shell_input")
                                                      .str("args")
                                                      .map(3)
                                                      .str("shell_id")
                                                      .str("s")
                                                      .str("input_seq")
                                                      .uint(1)
                                                      .str("bytes")
                                                      .hex("90"));
  // Unit enums are their names; the path target carries its fields after the tag.
  expect_golden(req(Req::ReadFile{"a.png", 7, ImageVariant::Original}), In().map(2)
                                                                            .str("op")
                                                                            .str("read_file")
                                                                            .str("args")
                                                                            .map(3)
                                                                            .str("path")
                                                                            .str("a.png")
                                                                            .str("max_bytes")
                                                                            .uint(7)
                                                                            .str("image_variant")
                                                                            .str("original"));
  // The cursor here is an empty string and is written as one, while the absent cursor further up
  // is written as nil. The two have to stay distinct through the round trip. The target has three
  // entries because the tag shares one map with the two fields of the path variant.
  expect_golden(req(Req::GitDiff{GitDiffTarget{GitDiffTarget::Path{"p", true}}, "", 1}),
                In().map(2)
                    .str("op")
                    .str("git_diff")
                    .str("args")
                    .map(3)
                    .str("target")
                    .map(3)
                    .str("kind")
                    .str("path")
                    .str("path")
                    .str("p")
                    .str("staged")
                    .boolean(true)
                    .str("cursor")
                    .str("")
                    .str("max_bytes")
                    .uint(1));
}

// Covers writers created with named off, where records become arrays of their values in
// declaration order. Most of these outputs are compared as bytes without reading them back,
// because the reader refuses argument records in array form; the diff target is the exception and
// is decoded at the end.
TEST(WorkspaceRequestGolden, CompactFormDropsTheKeys) {
  // The codec is passed as an object only so that its type can be deduced; its static write is
  // what gets called. The same value goes through a byte writer and a counting writer, both with
  // named off, so the two must agree in this form too.
  auto compact = [](const auto& v, auto codec) {
    Bytes out;
    mp::VecWriter w{mp::VecSink(out), /*named=*/false};
    decltype(codec)::write(w, v);
    mp::CountWriter c{mp::CountSink(), false};
    decltype(codec)::write(c, v);
    // Counting has to follow the same named setting as writing. If the counter still added the
    // keys, the result would be larger than the buffer for every record with fields.
    EXPECT_EQ(mp::count_result(c), out.size());
    return velomink::base::hex_encode(out);
  };
  using OpCodec = AdjacentCodec<Req>;
  // Two nested arrays: 92 holds the operation name and the arguments, and the inner 92 holds
  // "topic" and true. The 17-character name has the header b1, and neither "op", "args", "name"
  // nor "force" appears.
  EXPECT_EQ(
      compact(req(Req::GitDeleteBranch{"topic", true}), OpCodec{}),
      velomink::base::hex_encode(
          hx("92 b1 67 69 74 5f 64 65 6c 65 74 65 5f 62 72 61 6e 63 68 92 a5 74 6f 70 69 63 c3")));
  using TargetCodec = mp::Codec<GitDiffTarget>;
  // An internally tagged value puts its tag in the same array as its fields, so the length is one
  // plus the field count: 1 for the working tree, 3 for a path, 2 for a commit.
  EXPECT_EQ(compact(GitDiffTarget{GitDiffTarget::WorkingTree{}}, TargetCodec{}),
            velomink::base::hex_encode(Bytes(In().arr(1).str("working_tree"))));
  EXPECT_EQ(compact(GitDiffTarget{GitDiffTarget::Path{"p", false}}, TargetCodec{}),
            velomink::base::hex_encode(Bytes(In().arr(3).str("path").str("p").boolean(false))));
  EXPECT_EQ(compact(GitDiffTarget{GitDiffTarget::Commit{"ab"}}, TargetCodec{}),
            velomink::base::hex_encode(Bytes(In().arr(2).str("commit").str("ab"))));
  // The compact diff target is a form the reader takes.
  auto t = mp::decode<GitDiffTarget>(Bytes(In().arr(3).str("path").str("p").boolean(false)));
  // Must hold before the value is dereferenced on the next line. There, the parentheses around the
  // right side keep the commas inside the braces from being taken as macro argument separators.
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t == (GitDiffTarget{GitDiffTarget::Path{"p", false}}));
}

// Pins the envelope's layout: five entries in a fixed order, with an absent idempotency key
// written as nil instead of being left out, so the map header stays 85 whether or not there is a
// key.
TEST(WorkspaceRequestGolden, EnvelopeHasFiveEntriesAndEndsWithTheOperation) {
  // The deadline is above 2^32, so it needs the nine-byte uint 64 form: 1700000000000 is
  // 0x18bcfe56800, which the golden bytes hold as cf 00 00 01 8b cf e5 68 00.
  const WorkspaceRequestEnvelope e{"r", "p", 1700000000000, std::nullopt, req(Req::GitStatus{})};
  const Bytes golden = In().map(5)
                           .str("request_id")
                           .str("r")
                           .str("project_id")
                           .str("p")
                           .str("deadline_unix_ms")
                           .hex("cf 00 00 01 8b cf e5 68 00")
                           .str("idempotency_key")
                           .nil()
                           .str("operation")
                           .map(1)
                           .str("op")
                           .str("git_status");
  expect_golden(e, golden);

  // The entry points of the end-to-end message: the same bytes, the same count, and the reader
  // leaves the input right after the envelope.
  Bytes out;
  // The static write has to give exactly what the generic encoder gave above. A caller that embeds
  // the envelope in a larger message depends on that, and on encoded_size matching it to announce
  // the length in advance.
  mp::VecWriter w{mp::VecSink(out)};
  WorkspaceRequestEnvelope::write(w, e);
  EXPECT_EQ(out, golden);
  mp::CountWriter c{mp::CountSink()};
  WorkspaceRequestEnvelope::write(c, e);
  EXPECT_EQ(mp::count_result(c), golden.size());
  EXPECT_EQ(WorkspaceRequestEnvelope::encoded_size(e), golden.size());

  // One extra byte, an encoded true, follows the envelope. read_map has to leave it alone: the
  // position check shows that the reader stopped at the envelope's end and did not run on or
  // reject the rest.
  Bytes followed = golden;
  followed.push_back(0xc3);
  mp::Reader r(followed);
  auto back = WorkspaceRequestEnvelope::read_map(r);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(r.position(), golden.size());

  // WorkspaceRequest::write is the envelope's last entry: the key, then the operation.
  Bytes tail;
  // Writes just the key "operation" and the request's map, with no envelope around them. The
  // output is then compared with as many bytes from the end of the golden envelope, so any entry
  // written after the operation would make the check fail.
  mp::VecWriter tw{mp::VecSink(tail)};
  WorkspaceRequest::write(tw, e.operation);
  EXPECT_EQ(tail, Bytes(golden.end() - static_cast<std::ptrdiff_t>(tail.size()), golden.end()));
  EXPECT_EQ(tail, Bytes(In().str("operation").map(1).str("op").str("git_status")));

  // The counterpart with a key present and a deadline of 0. The number of entries stays at five;
  // only the nil turns into a string and the deadline shrinks from nine bytes to one.
  const WorkspaceRequestEnvelope keyed{"r", "p", 0, "k", req(Req::GitStatus{})};
  EXPECT_EQ(enc(keyed), Bytes(In().map(5)
                                  .str("request_id")
                                  .str("r")
                                  .str("project_id")
                                  .str("p")
                                  .str("deadline_unix_ms")
                                  .uint(0)
                                  .str("idempotency_key")
                                  .str("k")
                                  .str("operation")
                                  .map(1)
                                  .str("op")
                                  .str("git_status")));
}

// ---------------------------------------------------------------------------------------------
// Reading the envelope.

TEST(WorkspaceRequestEnvelopeRead, FormsAndRefusals) {
  // The smallest complete operation, encoded once and spliced into the rows below, so those rows
  // vary in the envelope alone.
  const Bytes op = In().map(1).str("op").str("capabilities");
  // Every row marked "ok" has to decode to this one value, however its entries are ordered, keyed
  // or encoded.
  const WorkspaceRequestEnvelope want{"r", "p", 5, std::nullopt, req(Req::Capabilities{})};
  struct Case {
    const char* what;
    Bytes in;
    std::string expect;  // "ok" (reads as `want`) or the error text
  };
  // Keys may also be positions: 0 request_id, 1 project_id, 2 deadline, 3 idempotency key, 4
  // operation. Index 9 and unknown names are skipped with their values. Leaving out the
  // idempotency key is fine in a map but not in an array, where four elements are one too few.
  // Missing fields are reported in declaration order, and an element that fails in a short array
  // is reported before the length.
  const std::vector<Case> cases = {
      {"without idempotency_key",
       In().map(4)
           .str("request_id")
           .str("r")
           .str("project_id")
           .str("p")
           .str("deadline_unix_ms")
           .uint(5)
           .str("operation")
           .raw(op),
       "ok"},
      {"idempotency_key nil, keys in another order",
       In().map(5)
           .str("operation")
           .raw(op)
           .str("idempotency_key")
           .nil()
           .str("deadline_unix_ms")
           .uint(5)
           .str("project_id")
           .str("p")
           .str("request_id")
           .str("r"),
       "ok"},
      {"keys by position and as bin, unknown keys dropped",
       In().map(7)
           .uint(0)
           .str("r")
           .bin("project_id")
           .str("p")
           .hex("cd 00 02")
           .uint(5)
           .str("zz")
           .map(1)
           .str("a")
           .arr(2)
           .nil()
           .nil()
           .uint(9)
           .str("x")
           .hex("ce 00 00 00 04")
           .raw(op)
           .uint(3)
           .nil(),
       "ok"},
      {"deadline in a signed form",
       In().arr(5).str("r").str("p").hex("d3 00 00 00 00 00 00 00 05").nil().raw(op), "ok"},
      {"array of five", In().arr(5).str("r").str("p").uint(5).nil().raw(op), "ok"},
      {"array of four", In().arr(4).str("r").str("p").uint(5).nil(),
       "invalid length 4, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"array of four whose own element fails first", In().arr(4).str("r").uint(1).uint(5).nil(),
       "invalid type: integer `1`, expected a string"},
      {"array of six", In().arr(6).str("r").str("p").uint(5).nil().raw(op).nil(),
       "array had incorrect length, expected 5"},
      {"negative deadline", In().arr(5).str("r").str("p").sint(-1).nil().raw(op),
       "invalid value: integer `-1`, expected u64"},
      {"float deadline", In().arr(5).str("r").str("p").hex("cb 3ff0000000000000").nil().raw(op),
       "invalid type: floating point `1.0`, expected u64"},
      {"empty map", In().map(0), "missing field `request_id`"},
      {"missing operation",
       In().map(3)
           .str("request_id")
           .str("r")
           .str("project_id")
           .str("p")
           .str("deadline_unix_ms")
           .uint(5),
       "missing field `operation`"},
      {"missing deadline before operation",
       In().map(2).str("request_id").str("r").str("project_id").str("p"),
       "missing field `deadline_unix_ms`"},
      {"idempotency_key twice, first nil",
       In().map(2).str("idempotency_key").nil().str("idempotency_key").str("k"),
       "duplicate field `idempotency_key`"},
      {"request_id by name and by position",
       In().map(2).str("request_id").str("r").uint(0).str("r"), "duplicate field `request_id`"},
      {"nil key", In().map(1).nil().nil(), "invalid type: unit value, expected field identifier"},
      {"negative key", In().map(1).sint(-1).nil(),
       "invalid type: integer `-1`, expected field identifier"},
      {"request_id not a string", In().map(1).str("request_id").uint(5),
       "invalid type: integer `5`, expected a string"},
      {"empty bin", In().hex("c4 00"),
       "invalid length 0, expected struct WorkspaceRequestEnvelope with 5 elements"},
      {"bin", In().hex("c4 02 05 06"), "invalid type: integer `5`, expected a string"},
      {"string", In().str("x"),
       "invalid type: string \"x\", expected struct WorkspaceRequestEnvelope"},
      {"nil", In().nil(), "invalid type: unit value, expected struct WorkspaceRequestEnvelope"},
      {"truncated", In().map(5).str("request_id"),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  // The loop stops at the first row whose outcome is of the wrong kind, because ASSERT leaves the
  // whole test. A wrong value or a wrong text is only recorded, and the remaining rows still run.
  for (const auto& c : cases) {
    auto r = mp::decode<WorkspaceRequestEnvelope>(c.in);
    if (c.expect == "ok") {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, want) << c.what;
    } else {
      // A row that expects an error must not decode at all. Without this stop the next line would
      // ask a successful result for its error.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), c.expect) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The "op"/"args" tagging.

TEST(WorkspaceRequestTagging, KeysFormsAndIdentifiers) {
  // Arguments for "cancel", which has one field. Used wherever a row needs a valid record and is
  // really about the keys or the tag around it.
  const Bytes cancel_args = In().map(1).str("target_request_id").str("t");
  // A complete list_directory record with an empty path. It serves the rows that name the
  // operation by index: 2 is list_directory, counting from capabilities as 0.
  const Bytes dir_args =
      In().map(3).str("path").str("").str("offset").uint(0).str("limit").uint(100);
  const Req cancel = req(Req::Cancel{"t"});
  const Req status = req(Req::GitStatus{});
  const Req dir = req(Req::ListDirectory{"", 0, 100});
  // The names stand in index order, so this list also documents the numeric form: git_status is
  // entry 6, and the rows below use 6 for it. Adding an operation changes this text and the bound
  // of 31, and one inserted in the middle shifts each index after it.
  std::string all31 =
      "one of `capabilities`, `cancel`, `list_directory`, `search_files`, `read_file`, "
      "`git_summary`, `git_status`, `git_diff`, `git_history`, `git_commit_detail`, "
      "`git_list_refs`, `git_stage`, `git_unstage`, `git_discard`, `git_apply_patch`, "
      "`git_checkout`, `git_create_branch`, `git_rename_branch`, `git_delete_branch`, "
      "`git_create_tag`, `git_commit`, `git_remote`, `git_commit_action`, `git_reset`, "
      "`shell_list`, `shell_create`, `shell_input`, `shell_resize`, `shell_snapshot`, "
      "`shell_close`, `shell_close_all`";
  // One row gives the input, the outcome as text, and for successes the request to compare with.
  // Rows that expect an error leave want empty.
  struct Case {
    const char* what;
    Bytes in;
    std::string expect;       // "ok" or the error text
    std::optional<Req> want;  // for "ok"
  };
  // A unit operation takes missing or nil content and refuses everything else, even {} and [].
  // Duplicates are refused even after a complete pair was read, and a second "args" is reported as
  // a duplicate whatever its value. A one-entry map {name: nil} works as the op value in the map
  // form but not as the first element of an array. A bin stands for its bytes: c4 02 1f 00 is the
  // array [31, 0], so it fails on index 31.
  const std::vector<Case> cases = {
      // Unit operations and their optional nil content.
      {"unit op alone", In().map(1).str("op").str("git_status"), "ok", status},
      {"unit op, args nil after", In().map(2).str("op").str("git_status").str("args").nil(), "ok",
       status},
      {"unit op, args nil before", In().map(2).str("args").nil().str("op").str("git_status"), "ok",
       status},
      {"unit op, args {} after",
       In().map(2).str("op").str("git_status").str("args").map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::GitStatus",
       {}},
      {"unit op, args {} before",
       In().map(2).str("args").map(0).str("op").str("git_status"),
       "invalid type: map, expected unit variant WorkspaceRequest::GitStatus",
       {}},
      {"unit op, args 0",
       In().map(2).str("op").str("shell_list").str("args").uint(0),
       "invalid type: integer `0`, expected unit variant WorkspaceRequest::ShellList",
       {}},
      {"unit op, args []",
       In().map(2).str("op").str("shell_close_all").str("args").arr(0),
       "invalid type: sequence, expected unit variant WorkspaceRequest::ShellCloseAll",
       {}},
      // Missing and repeated keys.
      {"empty map", In().map(0), "missing field `op`", {}},
      {"only other keys", In().map(2).str("x").uint(1).uint(7).map(0), "missing field `op`", {}},
      {"args without op", In().map(1).str("args").raw(cancel_args), "missing field `op`", {}},
      {"op cancel without args", In().map(1).str("op").str("cancel"), "missing field `args`", {}},
      {"op twice",
       In().map(2).str("op").str("capabilities").str("op").str("capabilities"),
       "duplicate field `op`",
       {}},
      {"op, args, op",
       In().map(3).str("op").str("cancel").str("args").raw(cancel_args).str("op").str("cancel"),
       "duplicate field `op`",
       {}},
      {"op, args, args",
       In().map(3).str("op").str("cancel").str("args").raw(cancel_args).str("args").nil(),
       "duplicate field `args`",
       {}},
      {"args, args, op",
       In().map(3).str("args").raw(cancel_args).str("args").nil().str("op").str("cancel"),
       "duplicate field `args`",
       {}},
      {"args, op, op",
       In().map(3).str("args").raw(cancel_args).str("op").str("cancel").str("op").str("cancel"),
       "duplicate field `op`",
       {}},
      // Key kinds.
      {"keys 0 and 1", In().map(2).uint(0).str("cancel").uint(1).raw(cancel_args), "ok", cancel},
      {"keys as bin", In().map(2).bin("args").raw(cancel_args).bin("op").str("cancel"), "ok",
       cancel},
      {"other keys dropped anywhere",
       In().map(4)
           .str("extra")
           .map(1)
           .str("a")
           .arr(1)
           .uint(1)
           .str("op")
           .str("capabilities")
           .uint(2)
           .nil()
           .hex("cd 01 00")
           .str("x"),
       "ok", req(Req::Capabilities{})},
      {"key -1",
       In().map(1).sint(-1).nil(),
       "invalid type: integer `-1`, expected \"op\", \"args\", or other ignored fields",
       {}},
      {"key nil",
       In().map(1).nil().nil(),
       "invalid type: unit value, expected \"op\", \"args\", or other ignored fields",
       {}},
      {"key true",
       In().map(1).boolean(true).nil(),
       "invalid type: boolean `true`, expected \"op\", \"args\", or other ignored fields",
       {}},
      // The op value.
      {"op by index", In().map(2).str("op").uint(2).str("args").raw(dir_args), "ok", dir},
      {"op by index as uint 32",
       In().map(2).str("op").hex("ce 00 00 00 02").str("args").raw(dir_args), "ok", dir},
      {"op as bin", In().map(2).str("op").bin("list_directory").str("args").raw(dir_args), "ok",
       dir},
      {"op as one-entry map",
       In().map(2).str("op").map(1).str("list_directory").nil().str("args").raw(dir_args), "ok",
       dir},
      {"op as one-entry map by index", In().map(1).str("op").map(1).uint(6).nil(), "ok", status},
      {"op 31",
       In().map(1).str("op").uint(31),
       "invalid value: integer `31`, expected variant index 0 <= i < 31",
       {}},
      {"op wrong case",
       In().map(1).str("op").str("Cancel"),
       "unknown variant `Cancel`, expected " + all31,
       {}},
      {"op unknown bin",
       In().map(1).str("op").bin("nope"),
       "unknown variant `nope`, expected " + all31,
       {}},
      {"op map of two entries",
       In().map(1).str("op").map(2).str("cancel").nil().str("x").nil(),
       "array had incorrect length, expected 2",
       {}},
      {"op map with a value",
       In().map(1).str("op").map(1).str("capabilities").uint(0),
       "wrong msgpack marker FixPos(0)",
       {}},
      {"op -1",
       In().map(1).str("op").sint(-1),
       "invalid type: integer `-1`, expected variant identifier",
       {}},
      {"op nil",
       In().map(1).str("op").nil(),
       "invalid type: unit value, expected variant identifier",
       {}},
      {"op float",
       In().map(1).str("op").hex("cb 0000000000000000"),
       "invalid type: floating point `0.0`, expected variant identifier",
       {}},
      // The positional form.
      {"array", In().arr(2).str("cancel").raw(cancel_args), "ok", cancel},
      {"array of unit op and nil", In().arr(2).str("capabilities").nil(), "ok",
       req(Req::Capabilities{})},
      {"array by index", In().arr(2).uint(6).nil(), "ok", status},
      {"empty array",
       In().arr(0),
       "invalid length 0, expected adjacently tagged enum WorkspaceRequest",
       {}},
      {"array of the unit op alone",
       In().arr(1).str("capabilities"),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest",
       {}},
      {"array of three",
       In().arr(3).str("capabilities").nil().nil(),
       "array had incorrect length, expected 2",
       {}},
      {"array with a map op",
       In().arr(2).map(1).str("capabilities").nil().nil(),
       "invalid type: map, expected variant identifier",
       {}},
      {"array with a unit op and {}",
       In().arr(2).str("capabilities").map(0),
       "invalid type: map, expected unit variant WorkspaceRequest::Capabilities",
       {}},
      // A bin is the array of its bytes.
      {"empty bin",
       In().hex("c4 00"),
       "invalid length 0, expected adjacently tagged enum WorkspaceRequest",
       {}},
      {"one-byte bin",
       In().hex("c4 01 00"),
       "invalid length 1, expected adjacently tagged enum WorkspaceRequest",
       {}},
      {"bin index 31",
       In().hex("c4 02 1f 00"),
       "invalid value: integer `31`, expected variant index 0 <= i < 31",
       {}},
      {"bin of an op with args",
       In().hex("c4 02 01 00"),
       "invalid type: integer `0`, expected struct variant WorkspaceRequest::Cancel",
       {}},
      {"bin of a unit op",
       In().hex("c4 02 00 00"),
       "invalid type: integer `0`, expected unit variant WorkspaceRequest::Capabilities",
       {}},
      // Other kinds.
      {"string",
       In().str("capabilities"),
       "invalid type: string \"capabilities\", expected adjacently tagged enum WorkspaceRequest",
       {}},
      {"nil",
       In().nil(),
       "invalid type: unit value, expected adjacently tagged enum WorkspaceRequest",
       {}},
  };
  // Outcomes are compared as text with EXPECT, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) {
    auto r = read_op(c.in);
    EXPECT_EQ(text_of(r), c.expect) << c.what;
    // Both conditions are needed: r may hold an error when the row has already failed, and want is
    // empty for rows that expect an error.
    if (r && c.want) {
      EXPECT_TRUE(*r == *c.want) << c.what;
    }
  }

  // An op name whose text is not valid UTF-8 fails as such.
  auto bad = read_op(In().map(1).str("op").hex("a2 ff fe"));
  // The text is two bytes long, ff fe, and ff cannot occur in UTF-8. The failure is identified by
  // its kind here, so the check does not depend on the wording, and it must not turn into an
  // unknown-variant error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), mp::DecodeErrorKind::InvalidUtf8);
}

// ---------------------------------------------------------------------------------------------
// The same arguments read straight from the input ("op" first) and from a buffered value
// ("args" first). The rows where the two columns differ are the whole difference between the
// paths: index keys in uint 16 / 32 form, bin for byte vectors and string lists, the bare forms
// of unit enums (bytes, index) versus their {name: {}} form, and the scalar error kinds.

TEST(WorkspaceRequestArgs, DirectAndBufferedPaths) {
  // Each row runs the same argument bytes twice, once per order of "op" and "args". The value
  // applies to whichever of the two columns is "ok".
  struct Case {
    const char* what;
    std::string op;
    Bytes args;
    std::string direct;    // "ok" or the error text
    std::string buffered;  // "=" when the same as direct
    std::optional<Req> want;
  };
  const Bytes cancel_key = In().str("t");
  const Req cancel_t = req(Req::Cancel{"t"});
  // The key is given in hex and the value stays "t", so the rows can try one field key in all its
  // encodings: by name, as bin, and as index 0 in several integer widths.
  auto cancel_keyed = [&](std::string_view key_hex) {
    return Bytes(In().map(1).hex(key_hex).str("t"));
  };
  // A valid shell_input record whose "bytes" value is supplied by the row, because bin and array
  // forms of a byte vector are treated differently on the two paths.
  auto shell_input = [](const Bytes& bytes) {
    return Bytes(
        In().map(3).str("shell_id").str("s").str("input_seq").uint(7).str("bytes").raw(bytes));
  };
  // Varies the image variant alone. It is the last field, so path and max_bytes have been accepted
  // by the time the reader reaches the value in question.
  auto read_file = [](const Bytes& variant) {
    return Bytes(In().map(3)
                     .str("path")
                     .str("a")
                     .str("max_bytes")
                     .uint(1)
                     .str("image_variant")
                     .raw(variant));
  };
  // Same idea for the reset mode, an enum of three names. Its rows cover the map forms of a unit
  // enum, such as {"hard": nil} and {"hard": {}}.
  auto reset = [](const Bytes& mode) {
    return Bytes(In().map(2).str("oid").str("abcd").str("mode").raw(mode));
  };
  // The cursor is left out on purpose: it is optional, so the record is complete with two entries
  // and decodes with an empty cursor.
  auto diff = [](const Bytes& target) {
    return Bytes(In().map(2).str("target").raw(target).str("max_bytes").uint(1));
  };
  // 6c 73 is the text "ls", and the same two bytes are given once as a bin and once as an array of
  // integers. Both have to give this request on the direct path.
  const Req ls = req(Req::ShellInput{"s", 7, {0x6c, 0x73}});
  const Req empty_input = req(Req::ShellInput{"s", 7, {}});
  const Req original = req(Req::ReadFile{"a", 1, ImageVariant::Original});
  const Req hard = req(Req::GitReset{"abcd", GitResetMode::Hard});
  const Req soft = req(Req::GitReset{"abcd", GitResetMode::Soft});
  const Req path_diff = req(Req::GitDiff{GitDiffTarget{GitDiffTarget::Path{"a", false}}, {}, 1});
  // Index 0 as a key shows the pattern: fixint, uint 8 and uint 64 pass on both paths, uint 16 and
  // 32 pass only straight from the input, and signed int 8 fails on both. For string lists, a bin
  // read directly is a sequence of integers, so an empty one is an empty list while 61 fails as
  // integer 97. An enum map needs nil as its value on the direct path, whereas the buffered one
  // also takes {}.
  const std::vector<Case> cases = {
      // Field keys.
      {"key by name", "cancel", cancel_keyed("b1 7461726765745f726571756573745f6964"), "ok", "=",
       cancel_t},
      {"key by name as bin", "cancel", cancel_keyed("c4 11 7461726765745f726571756573745f6964"),
       "ok", "=", cancel_t},
      {"key 0 as fixint", "cancel", cancel_keyed("00"), "ok", "=", cancel_t},
      {"key 0 as uint 8", "cancel", cancel_keyed("cc 00"), "ok", "=", cancel_t},
      {"key 0 as uint 64", "cancel", cancel_keyed("cf 0000000000000000"), "ok", "=", cancel_t},
      {"key 0 as uint 16", "cancel", cancel_keyed("cd 0000"), "ok",
       "invalid type: integer `0`, expected field identifier", cancel_t},
      {"key 0 as uint 32", "cancel", cancel_keyed("ce 00000000"), "ok",
       "invalid type: integer `0`, expected field identifier", cancel_t},
      {"key 0 as int 8",
       "cancel",
       cancel_keyed("d0 00"),
       "invalid type: integer `0`, expected field identifier",
       "=",
       {}},
      {"key past the last field", "cancel",
       In().map(2).uint(0).str("t").uint(1).map(1).str("deep").arr(1).nil(), "ok", "=", cancel_t},
      // Byte vectors.
      {"bytes as bin", "shell_input", shell_input(hx("c4 02 6c 73")), "ok",
       "invalid type: byte array, expected a sequence", ls},
      {"bytes as array", "shell_input", shell_input(hx("92 6c 73")), "ok", "=", ls},
      {"bytes as empty bin", "shell_input", shell_input(hx("c4 00")), "ok",
       "invalid type: byte array, expected a sequence", empty_input},
      {"bytes as empty array", "shell_input", shell_input(hx("90")), "ok", "=", empty_input},
      {"bytes element 256",
       "shell_input",
       shell_input(hx("91 cd 0100")),
       "invalid value: integer `256`, expected u8",
       "=",
       {}},
      {"bytes element -1",
       "shell_input",
       shell_input(hx("91 ff")),
       "invalid value: integer `-1`, expected u8",
       "=",
       {}},
      // String lists.
      {"paths as empty bin", "git_stage", In().map(1).str("paths").hex("c4 00"), "ok",
       "invalid type: byte array, expected a sequence", req(Req::GitStage{{}})},
      {"paths as bin",
       "git_stage",
       In().map(1).str("paths").hex("c4 01 61"),
       "invalid type: integer `97`, expected a string",
       "invalid type: byte array, expected a sequence",
       {}},
      {"paths as array", "git_stage", In().map(1).str("paths").arr(1).bin("a"), "ok", "=",
       req(Req::GitStage{{"a"}})},
      // Unit enum values.
      {"enum name", "read_file", read_file(In().str("original")), "ok", "=", original},
      {"enum {name: nil}", "read_file", read_file(In().map(1).str("original").nil()), "ok", "=",
       original},
      {"enum {index: nil}", "read_file", read_file(In().map(1).uint(1).nil()), "ok", "=", original},
      {"enum {name bytes: nil}", "read_file", read_file(In().map(1).bin("original").nil()), "ok",
       "=", original},
      {"enum index", "read_file", read_file(In().uint(1)), "ok",
       "invalid type: integer `1`, expected string or map", original},
      {"enum name bytes", "read_file", read_file(In().bin("original")), "ok",
       "invalid type: byte array, expected string or map", original},
      {"enum {name: {}}", "git_reset", reset(In().map(1).str("hard").map(0)),
       "wrong msgpack marker FixMap(0)", "ok", hard},
      {"enum {name: 1}",
       "git_reset",
       reset(In().map(1).str("hard").uint(1)),
       "wrong msgpack marker FixPos(1)",
       "invalid type: integer `1`, expected unit",
       {}},
      {"enum {}",
       "git_reset",
       reset(In().map(0)),
       "array had incorrect length, expected 0",
       "invalid value: map, expected map with a single key",
       {}},
      {"enum {uint 16 index: nil}", "git_reset", reset(In().map(1).hex("cd 0000").nil()), "ok",
       "invalid type: integer `0`, expected variant identifier", soft},
      {"enum true",
       "git_reset",
       reset(In().boolean(true)),
       "invalid type: boolean `true`, expected variant identifier",
       "invalid type: boolean `true`, expected string or map",
       {}},
      {"enum index out of range",
       "read_file",
       read_file(In().uint(2)),
       "invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid type: integer `2`, expected string or map",
       {}},
      // The diff target's tag.
      {"target kind by index", "git_diff",
       diff(In().map(3).str("kind").uint(2).str("path").str("a").str("staged").boolean(false)),
       "ok", "=", path_diff},
      {"target kind by uint 16 index", "git_diff",
       diff(In().map(3).str("kind").hex("cd 0002").str("path").str("a").str("staged").boolean(
           false)),
       "ok", "invalid type: integer `2`, expected variant identifier", path_diff},
      // Scalars: on the direct path a text where an integer belongs is the wrong-marker error.
      {"u16 given a string",
       "shell_create",
       In().map(2).str("cols").str("80").str("rows").uint(24),
       "wrong msgpack marker FixStr(2)",
       "invalid type: string \"80\", expected u16",
       {}},
      {"u16 given a float",
       "shell_create",
       In().map(2).str("cols").hex("cb 4054000000000000").str("rows").uint(24),
       "invalid type: floating point `80.0`, expected u16",
       "=",
       {}},
      {"string with invalid UTF-8",
       "git_apply_patch",
       In().map(3).str("patch").hex("a2 fffe").str("reverse").boolean(false).str("cached").boolean(
           false),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid value: byte array, expected a string",
       {}},
      {"bool given a string",
       "git_commit",
       In().map(3).str("message").str("m").str("amend").str("no").str("push_after").boolean(false),
       "wrong msgpack marker FixStr(2)",
       "invalid type: string \"no\", expected a boolean",
       {}},
  };
  // The argument bytes are identical in both calls, so a difference between the two results can
  // come only from the path taken.
  for (const auto& c : cases) {
    auto d = read_op(op_map(Order::OpFirst, c.op, c.args));
    auto b = read_op(op_map(Order::ArgsFirst, c.op, c.args));
    // "=" stands for the text of the direct column. Both branches are const strings inside the
    // row, so the reference binds to one of them and copies nothing.
    const std::string& buffered = c.buffered == "=" ? c.direct : c.buffered;
    EXPECT_EQ(text_of(d), c.direct) << c.what << " (op first)";
    EXPECT_EQ(text_of(b), buffered) << c.what << " (args first)";
    // Each side is checked on its own, because a row can succeed on one path and fail on the
    // other. For key 0 as uint 16, d holds the cancel request while b holds an error and must not
    // be dereferenced.
    if (c.want) {
      if (d) {
        EXPECT_TRUE(*d == *c.want) << c.what << " (op first)";
      }
      if (b) {
        EXPECT_TRUE(*b == *c.want) << c.what << " (args first)";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Argument records: refusals field by field, alike on both paths.

TEST(WorkspaceRequestArgs, RecordsAreMapsOnly) {
  // Runs through every operation with arguments and offers an array, nil and a string in place of
  // the map. The envelope and the diff target do accept arrays; argument records do not.
  for (const auto& [op, variant] : kStructOps) {
    // The errors carry the variant's name in its C++ spelling, not the wire name, which is why the
    // table holds pairs: git_stage is reported as WorkspaceRequest::GitStage.
    const std::string expected = "struct variant WorkspaceRequest::" + variant;
    for (auto order : {Order::OpFirst, Order::ArgsFirst}) {
      EXPECT_EQ(text_of(read_op(op_map(order, op, In().arr(1).str("x")))),
                "invalid type: sequence, expected " + expected)
          << op;
      EXPECT_EQ(text_of(read_op(op_map(order, op, In().nil()))),
                "invalid type: unit value, expected " + expected)
          << op;
      EXPECT_EQ(text_of(read_op(op_map(order, op, In().str("x")))),
                "invalid type: string \"x\", expected " + expected)
          << op;
    }
    // The bin row is checked for the direct path alone. Note the difference from the outer
    // request, where a bin is read as the array of its bytes: here it is refused as a byte array.
    EXPECT_EQ(text_of(read_op(op_map(Order::OpFirst, op, In().hex("c4 01 00")))),
              "invalid type: byte array, expected " + expected)
        << op;
    // Without "args" the operation is incomplete.
    EXPECT_EQ(text_of(read_op(In().map(1).str("op").str(op))), "missing field `args`") << op;
  }
  // The reverse check: an empty map looks like a record without fields, yet a unit operation
  // refuses it in both orders. Only nil or no "args" entry at all will do.
  for (const auto& [op, variant] : kUnitOps)
    for (auto order : {Order::OpFirst, Order::ArgsFirst})
      EXPECT_EQ(text_of(read_op(op_map(order, op, In().map(0)))),
                "invalid type: map, expected unit variant WorkspaceRequest::" + variant)
          << op;
  // The compact form of the arguments is refused with the record's expectation.
  EXPECT_EQ(text_of(read_op(op_map(Order::OpFirst, "git_commit",
                                   In().arr(3).str("m").boolean(false).boolean(true)))),
            "invalid type: sequence, expected struct variant WorkspaceRequest::GitCommit");
}

// The rows here were picked so that both paths give the same text; inputs where the paths differ
// belong in the two-column table above. A row that fails in one order only is a sign that it
// should move there.
TEST(WorkspaceRequestArgs, MissingDuplicateAndWrongFields) {
  struct Case {
    const char* what;
    std::string op;
    Bytes args;
    std::string expect;
  };
  // Missing fields are reported in declaration order, not input order: git_apply_patch with only
  // "cached" names patch. Optional cursors are passed over, so git_commit_detail with only an oid
  // names max_bytes. A repeated key is refused before its value is looked at, which is why the
  // second "paths" can be an integer. Numbers outside the type are an invalid value, such as 70000
  // for a u16, while a float is an invalid type even when it is whole.
  const std::vector<Case> cases = {
      // The first missing field in declaration order.
      {"cancel {}", "cancel", In().map(0), "missing field `target_request_id`"},
      {"list_directory {}", "list_directory", In().map(0), "missing field `path`"},
      {"list_directory {path}", "list_directory", In().map(1).str("path").str(""),
       "missing field `offset`"},
      {"list_directory {path, offset}", "list_directory",
       In().map(2).str("path").str("").str("offset").uint(0), "missing field `limit`"},
      {"search_files {query}", "search_files", In().map(1).str("query").str(" "),
       "missing field `limit`"},
      {"read_file {path, max_bytes}", "read_file",
       In().map(2).str("path").str("a").str("max_bytes").uint(0), "missing field `image_variant`"},
      {"git_diff {cursor}", "git_diff", In().map(1).str("cursor").nil(), "missing field `target`"},
      {"git_diff {target}", "git_diff", In().map(1).str("target").map(1).str("kind").str("staged"),
       "missing field `max_bytes`"},
      {"git_history {query, author}", "git_history",
       In().map(2).str("query").str("").str("author").str(""), "missing field `reference`"},
      {"git_history {query, author, reference}", "git_history",
       In().map(3).str("query").str("").str("author").str("").str("reference").str(""),
       "missing field `limit`"},
      {"git_commit_detail {}", "git_commit_detail", In().map(0), "missing field `oid`"},
      {"git_commit_detail {oid}", "git_commit_detail", In().map(1).str("oid").str("abcd"),
       "missing field `max_bytes`"},
      {"git_stage {}", "git_stage", In().map(0), "missing field `paths`"},
      {"git_apply_patch {}", "git_apply_patch", In().map(0), "missing field `patch`"},
      {"git_apply_patch {patch}", "git_apply_patch", In().map(1).str("patch").str("p"),
       "missing field `reverse`"},
      {"git_apply_patch {cached}", "git_apply_patch", In().map(1).str("cached").boolean(true),
       "missing field `patch`"},
      {"git_checkout {}", "git_checkout", In().map(0), "missing field `reference`"},
      {"git_create_branch {name}", "git_create_branch", In().map(1).str("name").str("b"),
       "missing field `start_point`"},
      {"git_rename_branch {}", "git_rename_branch", In().map(0), "missing field `name`"},
      {"git_delete_branch {name}", "git_delete_branch", In().map(1).str("name").str("b"),
       "missing field `force`"},
      {"git_create_tag {name}", "git_create_tag", In().map(1).str("name").str("v1"),
       "missing field `target`"},
      {"git_commit {}", "git_commit", In().map(0), "missing field `message`"},
      {"git_commit {message, amend}", "git_commit",
       In().map(2).str("message").str("m").str("amend").boolean(false),
       "missing field `push_after`"},
      {"git_remote {}", "git_remote", In().map(0), "missing field `kind`"},
      {"git_commit_action {}", "git_commit_action", In().map(0), "missing field `kind`"},
      {"git_commit_action {kind}", "git_commit_action", In().map(1).str("kind").str("revert"),
       "missing field `oid`"},
      {"git_reset {mode}", "git_reset", In().map(1).str("mode").str("soft"), "missing field `oid`"},
      {"git_reset {oid}", "git_reset", In().map(1).str("oid").str("abcd"), "missing field `mode`"},
      {"shell_create {cols}", "shell_create", In().map(1).str("cols").uint(80),
       "missing field `rows`"},
      {"shell_input {}", "shell_input", In().map(0), "missing field `shell_id`"},
      {"shell_resize {shell_id, cols}", "shell_resize",
       In().map(2).str("shell_id").str("s").str("cols").uint(80), "missing field `rows`"},
      {"shell_snapshot {shell_id}", "shell_snapshot", In().map(1).str("shell_id").str("s"),
       "missing field `after_output_seq`"},
      {"shell_close {}", "shell_close", In().map(0), "missing field `shell_id`"},
      // A field given twice, equal values or not, by name or by position.
      {"reference twice", "git_checkout",
       In().map(2).str("reference").str("main").str("reference").str("main"),
       "duplicate field `reference`"},
      {"reference by position and name", "git_checkout",
       In().map(2).uint(0).str("main").str("reference").str("x"), "duplicate field `reference`"},
      {"message twice", "git_commit", In().map(2).str("message").str("a").str("message").str("b"),
       "duplicate field `message`"},
      {"paths twice, the second not even a list", "git_discard",
       In().map(2).str("paths").arr(0).str("paths").uint(1), "duplicate field `paths`"},
      {"shell_id twice", "shell_close", In().map(2).str("shell_id").str("s").uint(0).str("s"),
       "duplicate field `shell_id`"},
      // Keys of another kind.
      {"nil key", "git_checkout", In().map(1).nil().str("main"),
       "invalid type: unit value, expected field identifier"},
      {"negative key", "git_checkout", In().map(1).sint(-1).str("main"),
       "invalid type: integer `-1`, expected field identifier"},
      {"array key", "git_checkout", In().map(1).arr(0).str("main"),
       "invalid type: sequence, expected field identifier"},
      // Integer ranges.
      {"offset 70000", "list_directory",
       In().map(3).str("path").str("").str("offset").uint(70000).str("limit").uint(1),
       "invalid value: integer `70000`, expected u16"},
      {"offset -1", "list_directory",
       In().map(3).str("path").str("").str("offset").sint(-1).str("limit").uint(1),
       "invalid value: integer `-1`, expected u16"},
      {"limit 65536", "search_files", In().map(2).str("query").str("q").str("limit").uint(65536),
       "invalid value: integer `65536`, expected u16"},
      {"max_bytes 4294967296", "read_file",
       In().map(3)
           .str("path")
           .str("a")
           .str("max_bytes")
           .uint(4294967296ULL)
           .str("image_variant")
           .str("original"),
       "invalid value: integer `4294967296`, expected u32"},
      {"max_bytes -1", "git_commit_detail",
       In().map(3).str("oid").str("a").str("cursor").nil().str("max_bytes").sint(-1),
       "invalid value: integer `-1`, expected u32"},
      {"history limit 70000", "git_history",
       In().map(5)
           .str("query")
           .str("")
           .str("author")
           .str("")
           .str("reference")
           .str("")
           .str("cursor")
           .nil()
           .str("limit")
           .uint(70000),
       "invalid value: integer `70000`, expected u16"},
      {"input_seq -1", "shell_input",
       In().map(3).str("shell_id").str("s").str("input_seq").sint(-1).str("bytes").arr(0),
       "invalid value: integer `-1`, expected u64"},
      {"after_output_seq nil", "shell_snapshot",
       In().map(2).str("shell_id").str("s").str("after_output_seq").nil(),
       "invalid type: unit value, expected u64"},
      {"rows 80.0", "shell_resize",
       In().map(3)
           .str("shell_id")
           .str("s")
           .str("cols")
           .uint(1)
           .str("rows")
           .hex("cb 4054000000000000"),
       "invalid type: floating point `80.0`, expected u16"},
      // Value kinds.
      {"force 1", "git_delete_branch", In().map(2).str("name").str("b").str("force").uint(1),
       "invalid type: integer `1`, expected a boolean"},
      {"force nil", "git_delete_branch", In().map(2).str("name").str("b").str("force").nil(),
       "invalid type: unit value, expected a boolean"},
      {"amend 0", "git_commit",
       In().map(3).str("message").str("m").str("amend").uint(0).str("push_after").boolean(true),
       "invalid type: integer `0`, expected a boolean"},
      {"paths holding an integer", "git_stage", In().map(1).str("paths").arr(2).str("a").uint(1),
       "invalid type: integer `1`, expected a string"},
      {"paths a single string", "git_unstage", In().map(1).str("paths").str("a"),
       "invalid type: string \"a\", expected a sequence"},
      {"shell_id a map", "shell_close", In().map(1).str("shell_id").map(0),
       "invalid type: map, expected a string"},
      {"shell_id nil", "shell_close", In().map(1).str("shell_id").nil(),
       "invalid type: unit value, expected a string"},
      {"cursor an integer", "git_diff",
       In().map(3)
           .str("target")
           .map(1)
           .str("kind")
           .str("staged")
           .str("cursor")
           .uint(5)
           .str("max_bytes")
           .uint(1),
       "invalid type: integer `5`, expected a string"},
      {"patch bin not UTF-8", "git_apply_patch",
       In().map(3)
           .str("patch")
           .hex("c4 02 fffe")
           .str("reverse")
           .boolean(false)
           .str("cached")
           .boolean(false),
       "invalid value: byte array, expected a string"},
      {"bytes a string", "shell_input",
       In().map(3).str("shell_id").str("s").str("input_seq").uint(1).str("bytes").str("ab"),
       "invalid type: string \"ab\", expected a sequence"},
      // Unit enum names.
      {"image_variant Thumbnail", "read_file",
       In().map(3)
           .str("path")
           .str("a")
           .str("max_bytes")
           .uint(1)
           .str("image_variant")
           .str("Thumbnail"),
       "unknown variant `Thumbnail`, expected `thumbnail` or `original`"},
      {"remote Fetch", "git_remote", In().map(1).str("kind").str("Fetch"),
       "unknown variant `Fetch`, expected one of `fetch`, `pull`, `push`"},
      {"commit action cherry-pick", "git_commit_action",
       In().map(2).str("kind").str("cherry-pick").str("oid").str("a"),
       "unknown variant `cherry-pick`, expected `revert` or `cherry_pick`"},
      {"reset mode Hard", "git_reset", In().map(2).str("oid").str("a").str("mode").str("Hard"),
       "unknown variant `Hard`, expected one of `soft`, `mixed`, `hard`"},
      {"reset mode {Hard: nil}", "git_reset",
       In().map(2).str("oid").str("a").str("mode").map(1).str("Hard").nil(),
       "unknown variant `Hard`, expected one of `soft`, `mixed`, `hard`"},
  };
  // Every row runs in both orders against one expected text, and the message names the order, so a
  // failure shows at once which path went wrong.
  for (const auto& c : cases)
    for (auto order : {Order::OpFirst, Order::ArgsFirst})
      EXPECT_EQ(text_of(read_op(op_map(order, c.op, c.args))), c.expect)
          << c.what << (order == Order::OpFirst ? " (op first)" : " (args first)");

  // Indices of unit enums, read straight from the input.
  struct IndexCase {
    std::string op;
    Bytes args;
    std::string expect;
  };
  // Indices follow the order of the names in the errors: fetch 0, pull 1, push 2. The first index
  // past the end, 3 for the remotes, must fail with the bound in the text. These rows use the
  // direct path alone, because a buffered bare index is refused with "expected string or map".
  const std::vector<IndexCase> index_cases = {
      {"git_remote", In().map(1).str("kind").uint(2), "ok"},
      {"git_remote", In().map(1).str("kind").uint(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"git_commit_action", In().map(2).str("kind").uint(2).str("oid").str("a"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"git_reset", In().map(2).str("oid").str("a").str("mode").uint(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : index_cases)
    EXPECT_EQ(text_of(read_op(op_map(Order::OpFirst, c.op, c.args))), c.expect) << c.op;
  // The table above compares text only, so this reads the accepted row again and checks that index
  // 2 really gives Push and not a neighbour.
  auto push = read_op(op_map(Order::OpFirst, "git_remote", In().map(1).str("kind").uint(2)));
  ASSERT_TRUE(push.has_value());
  EXPECT_TRUE(*push == req(Req::GitRemote{GitRemoteOperation::Push}));
}

TEST(WorkspaceRequestArgs, KeysInAnyOrderByPositionAndUnknownKeysSkipped) {
  struct Case {
    const char* what;
    std::string op;
    Bytes args;
    Req want;
  };
  // Positions count fields in declaration order, so {0: "m", 1: true, 2: false} is message, amend,
  // push_after. Anything beyond the last field, by index or unknown name, is skipped with its
  // whole value, nested or not. Strings are kept as sent: " m " keeps its spaces. The signed form
  // d0 07 is fine as the value of input_seq, although a signed index is refused as a key.
  const std::vector<Case> cases = {
      {"apply_patch keys reordered", "git_apply_patch",
       In().map(3).str("cached").boolean(true).str("patch").str("p").str("reverse").boolean(false),
       req(Req::GitApplyPatch{"p", false, true})},
      {"patch given as UTF-8 bin", "git_apply_patch",
       In().map(3)
           .str("patch")
           .bin("d\xc3\xa9")
           .str("reverse")
           .boolean(true)
           .str("cached")
           .boolean(false),
       req(Req::GitApplyPatch{"d\xc3\xa9", true, false})},
      {"git_commit by position", "git_commit",
       In().map(3).uint(0).str("m").uint(1).boolean(true).uint(2).boolean(false),
       req(Req::GitCommit{"m", true, false})},
      {"git_commit with author and key 3", "git_commit",
       In().map(5)
           .str("author")
           .str("x")
           .str("push_after")
           .boolean(true)
           .uint(3)
           .map(1)
           .str("a")
           .nil()
           .str("amend")
           .boolean(false)
           .str("message")
           .str(" m "),
       req(Req::GitCommit{" m ", false, true})},
      {"git_checkout by position with a nested extra", "git_checkout",
       In().map(2).uint(0).str("main").uint(1).map(1).str("x").arr(2).map(0).arr(0),
       req(Req::GitCheckout{"main"})},
      {"git_history with a path key", "git_history",
       In().map(6)
           .str("path")
           .str("src")
           .str("limit")
           .uint(20)
           .str("cursor")
           .str("40")
           .str("reference")
           .str("main")
           .str("author")
           .str("")
           .str("query")
           .str("fix"),
       req(Req::GitHistory{"fix", "", "main", "40", 20})},
      {"read_file by position, key 3 dropped", "read_file",
       In().map(4).uint(3).str("x").uint(2).str("thumbnail").uint(1).uint(0).uint(0).str("a.txt"),
       req(Req::ReadFile{"a.txt", 0, ImageVariant::Thumbnail})},
      {"shell_input by position", "shell_input",
       In().map(4).uint(0).str("s").uint(1).hex("d0 07").uint(2).arr(2).uint(1).uint(2).uint(3).str(
           "dropped"),
       req(Req::ShellInput{"s", 7, {1, 2}})},
      {"git_remote with remote and branch keys", "git_remote",
       In().map(3).str("remote").str("origin").str("kind").str("fetch").str("branch").str("main"),
       req(Req::GitRemote{GitRemoteOperation::Fetch})},
      {"git_commit_action cherry_pick", "git_commit_action",
       In().map(2).str("oid").str("abcd").str("kind").str("cherry_pick"),
       req(Req::GitCommitAction{GitCommitAction::CherryPick, "abcd"})},
      {"shell_create extremes", "shell_create",
       In().map(2).str("cols").uint(65535).str("rows").uint(0), req(Req::ShellCreate{65535, 0})},
      {"git_create_branch from HEAD", "git_create_branch",
       In().map(2).str("name").str("b").str("start_point").str(""),
       req(Req::GitCreateBranch{"b", ""})},
  };
  // Both orders must give the same request, so buffering may neither lose the order-free lookup of
  // keys nor trip over the entries that are dropped.
  for (const auto& c : cases)
    for (auto order : {Order::OpFirst, Order::ArgsFirst}) {
      auto r = read_op(op_map(order, c.op, c.args));
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
      EXPECT_TRUE(*r == c.want) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// The internally tagged diff target, read inside "git_diff" on both paths.

TEST(WorkspaceRequestDiffTarget, FormsAndRefusals) {
  using T = GitDiffTarget;
  // A row holds the target alone. The loop below puts it into a git_diff record, so the target is
  // read as a nested value on both paths.
  struct Case {
    const char* what;
    Bytes target;
    std::string expect;  // "ok" or the error text (alike on both paths)
    std::optional<T> want;
  };
  // The tag may stand anywhere in a map, but it must be the first element of an array. Lengths in
  // the array errors leave the tag out: ["path", "a"] is reported as length 1 with 2 expected, and
  // four elements as length 3. Integer keys refer to the variant's fields and not to the tag, so
  // {0: "staged"} lacks its kind. Entries that do not belong to the variant, such as an oid beside
  // "staged", are ignored.
  const std::vector<Case> cases = {
      {"staged with an extra entry", In().map(2).str("kind").str("staged").str("oid").str("abc"),
       "ok", T{T::Staged{}}},
      {"kind last",
       In().map(3).str("staged").boolean(true).str("path").str("a/b").str("kind").str("path"), "ok",
       T{T::Path{"a/b", true}}},
      {"kind as bin", In().map(2).bin("kind").bin("commit").str("oid").str("ab"), "ok",
       T{T::Commit{"ab"}}},
      {"fields by position",
       In().map(3).str("kind").str("path").uint(1).boolean(false).uint(0).str("x"), "ok",
       T{T::Path{"x", false}}},
      {"unknown fields skipped",
       In().map(3).str("kind").str("commit").str("x").arr(2).uint(1).uint(2).str("oid").str("ab"),
       "ok", T{T::Commit{"ab"}}},
      {"array", In().arr(3).str("path").str("a").boolean(true), "ok", T{T::Path{"a", true}}},
      {"array of a unit variant", In().arr(1).str("working_tree"), "ok", T{T::WorkingTree{}}},
      {"array by index", In().arr(2).uint(3).str("ab"), "ok", T{T::Commit{"ab"}}},
      {"array path short",
       In().arr(2).str("path").str("a"),
       "invalid length 1, expected struct variant GitDiffTarget::Path with 2 elements",
       {}},
      {"array path long",
       In().arr(4).str("path").str("a").boolean(true).uint(1),
       "invalid length 3, expected 2 elements in sequence",
       {}},
      {"array unit variant with content",
       In().arr(2).str("working_tree").uint(0),
       "invalid length 1, expected 0 elements in sequence",
       {}},
      {"array commit empty",
       In().arr(1).str("commit"),
       "invalid length 0, expected struct variant GitDiffTarget::Commit with 1 element",
       {}},
      {"array commit long",
       In().arr(3).str("commit").str("a").str("b"),
       "invalid length 2, expected 1 element in sequence",
       {}},
      {"bare string",
       In().str("working_tree"),
       "invalid type: string \"working_tree\", expected internally tagged enum GitDiffTarget",
       {}},
      {"integer",
       In().uint(5),
       "invalid type: integer `5`, expected internally tagged enum GitDiffTarget",
       {}},
      {"nil",
       In().nil(),
       "invalid type: unit value, expected internally tagged enum GitDiffTarget",
       {}},
      {"empty map", In().map(0), "missing field `kind`", {}},
      {"empty array", In().arr(0), "missing field `kind`", {}},
      {"kind as integer key is a field",
       In().map(1).uint(0).str("staged"),
       "missing field `kind`",
       {}},
      {"unknown kind",
       In().map(1).str("kind").str("head"),
       "unknown variant `head`, expected one of `working_tree`, `staged`, `path`, `commit`",
       {}},
      {"kind 4",
       In().map(1).str("kind").uint(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4",
       {}},
      {"kind nil",
       In().map(1).str("kind").nil(),
       "invalid type: unit value, expected variant identifier",
       {}},
      {"kind twice",
       In().map(2).str("kind").str("staged").str("kind").str("staged"),
       "duplicate field `kind`",
       {}},
      {"path without staged",
       In().map(2).str("kind").str("path").str("path").str("a"),
       "missing field `staged`",
       {}},
      {"path without path",
       In().map(2).str("kind").str("path").str("staged").boolean(true),
       "missing field `path`",
       {}},
      {"path twice",
       In().map(4)
           .str("kind")
           .str("path")
           .str("path")
           .str("a")
           .str("path")
           .str("b")
           .str("staged")
           .boolean(true),
       "duplicate field `path`",
       {}},
      {"staged 1",
       In().map(3).str("kind").str("path").str("path").str("a").str("staged").uint(1),
       "invalid type: integer `1`, expected a boolean",
       {}},
      {"commit without oid", In().map(1).str("kind").str("commit"), "missing field `oid`", {}},
      {"commit oid twice by position",
       In().map(3).str("kind").str("commit").str("oid").str("a").uint(0).str("b"),
       "duplicate field `oid`",
       {}},
      // The fields beside the tag are buffered on every path: a uint 16 position is refused.
      {"uint 16 position",
       In().map(3).str("kind").str("path").hex("cd 0000").str("a").uint(1).boolean(true),
       "invalid type: integer `0`, expected field identifier",
       {}},
      // A byte vector cannot arrive as bin there either: a bin path is text, not bytes.
      {"path as UTF-8 bin",
       In().map(3).str("kind").str("path").str("path").bin("a").str("staged").boolean(false), "ok",
       T{T::Path{"a", false}}},
  };
  for (const auto& c : cases) {
    // The cursor is omitted and max_bytes has a fixed value of 9, so the expected request can be
    // rebuilt from the target alone. Any error in the result then comes from the target.
    const Bytes args = In().map(2).str("target").raw(c.target).str("max_bytes").uint(9);
    for (auto order : {Order::OpFirst, Order::ArgsFirst}) {
      auto r = read_op(op_map(order, "git_diff", args));
      EXPECT_EQ(text_of(r), c.expect)
          << c.what << (order == Order::OpFirst ? " (op first)" : " (args first)");
      // The whole git_diff request is compared, not just the target, which also shows that the
      // reader went on correctly to max_bytes after the target's last entry.
      if (r && c.want) {
        EXPECT_TRUE(*r == req(Req::GitDiff{*c.want, std::nullopt, 9})) << c.what;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Unknown keys are skipped whole at every level, within the nesting budget of 1024.

TEST(WorkspaceRequestDepth, DeepUnknownValuesAreSkippedWithinTheBudget) {
  // Request map (1), args map (2), then the unknown value: up to 1021 more open containers.
  auto nested = [](std::size_t depth) {
    // 0x91 is an array of one element, so depth such bytes open that many arrays inside each
    // other, and 0xc0, nil, fills the innermost. nested(2) is 91 91 c0, which is [[nil]].
    Bytes b(depth, 0x91);
    b.push_back(0xc0);
    return b;
  };
  for (auto order : {Order::OpFirst, Order::ArgsFirst}) {
    auto args = [&](std::size_t depth) {
      // The deep value stands before shell_id, so the reader has to skip it completely and then
      // still find the required field after it.
      return Bytes(In().map(2).str("deep").raw(nested(depth)).str("shell_id").str("s"));
    };
    // The two lines sit on either side of the limit. With the two maps around it, 1021 arrays make
    // 1023 open containers and pass; 1022 make 1024 and fail. The limit is the same in both
    // orders, so a buffered value may not start counting again from zero.
    EXPECT_EQ(text_of(read_op(op_map(order, "shell_close", args(1021)))), "ok");
    EXPECT_EQ(text_of(read_op(op_map(order, "shell_close", args(1022)))), "depth limit exceeded");
  }
}

// ---------------------------------------------------------------------------------------------
// Generated values of every operation: the count is the written length, the written bytes read
// back to the value, the entry counts are fixed, and the same arguments placed before "op"
// read alike unless they hold a bin.

namespace {

// Source of random values for the property test below. The overloads of fill choose by field type,
// and record and variant build whole argument records from them. All of them draw from one engine,
// so adding or removing a draw changes every value generated later.
class Gen {
 public:
  // A fixed seed makes the run repeatable: std::mt19937_64 gives the same sequence on every
  // conforming library, so a failing value comes back on the next run.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must not be 0. The remainder is slightly uneven, which does not matter
  // here, and unlike std::uniform_int_distribution its result does not depend on the standard
  // library in use.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // One string in twenty is longer than 65535 bytes, eleven in twenty come from the fixed list,
  // and the rest are 0 to 39 random lowercase letters.
  void fill(std::string& s) {
    // The lengths sit at the points where the MessagePack header grows: 31 is the last fixstr and
    // 32 the first str 8, 255 is the last str 8 and 256 the first str 16. The long strings made
    // below reach str 32. The accented entry has more bytes than characters, so a length counted
    // in characters would show up.
    static const std::vector<std::string> fixed = {"",
                                                   "a",
                                                   "src/main.rs",
                                                   "d\xc3\xa9j\xc3\xa0 \xe2\x9c\x93",
                                                   std::string(31, 'x'),
                                                   std::string(32, 'y'),
                                                   std::string(255, 'z'),
                                                   std::string(256, 'w')};
    const auto k = below(20);
    if (k == 0)
      s = std::string(65536 + below(100), 'L');
    else if (k < 12)
      s = fixed[below(fixed.size())];
    else {
      // The string passed in may still hold an earlier value, so it is emptied before letters are
      // appended.
      s.clear();
      const auto n = below(40);
      for (std::uint64_t i = 0; i < n; ++i) s += static_cast<char>('a' + below(26));
    }
  }
  // bool counts as an integral type in C++, so it is excluded here and has its own overload
  // further down.
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)void fill(T& v) {
    using L = std::numeric_limits<T>;
    // The edges of every integer form, cut to T's range.
    static const std::vector<std::int64_t> edges = {std::numeric_limits<std::int64_t>::min(),
                                                    -2147483648LL,
                                                    -32769,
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
                                                    4294967295LL,
                                                    4294967296LL,
                                                    std::numeric_limits<std::int64_t>::max()};
    // One value in three is random bits cut to the width of T. Such values are mostly large for
    // the wide types, so the branches below add the small and boundary values.
    if (below(3) == 0) {
      v = static_cast<T>(rng_());
      return;
    }
    // The limits of T are drawn separately because the edge table is made of signed 64-bit
    // numbers. The top of a 64-bit unsigned type, 2^64 - 1, does not fit there and would otherwise
    // depend on chance.
    if (below(8) == 0) {
      v = below(2) ? L::max() : L::min();
      return;
    }
    // The edge is forced into T's range before the cast, since a plain cast would wrap. For a
    // 16-bit unsigned type 65536 becomes 65535 and not 0, and -129 becomes 0. In the unsigned
    // branch, negatives are handled first, because converting them to unsigned 64 bits would turn
    // them into huge numbers.
    const std::int64_t x = edges[below(edges.size())];
    if constexpr (std::is_signed_v<T>)
      v = static_cast<T>(std::clamp<std::int64_t>(x, L::min(), L::max()));
    else
      v = x < 0 ? T{0}
                : static_cast<T>(std::min<std::uint64_t>(static_cast<std::uint64_t>(x), L::max()));
  }
  void fill(bool& b) { b = below(2) == 1; }
  template <class T>
  void fill(std::optional<T>& v) {
    // One time in three the value is absent, so the nil form of optional entries is covered along
    // with the present one. The reset matters when the field already held a value.
    if (below(3) == 0) {
      v.reset();
    } else {
      T x{};
      fill(x);
      v = std::move(x);
    }
  }
  void fill(std::vector<std::string>& v) {
    const auto k = below(8);
    // One list in eight is empty and one in eight has 16 to 20 entries, the rest 0 to 3.
    // MessagePack's one-byte array header ends at 15 elements, so the longer lists need the wider
    // header.
    const std::size_t n = k == 0 ? 0 : k == 1 ? 16 + below(5) : below(4);
    v.assign(n, {});
    for (auto& s : v) fill(s);
  }
  void fill(Bytes& b) {
    const auto k = below(8);
    // The sizes cover the three bin headers: 1 to 40 bytes use bin 8, and 256 to 70255 bytes use
    // bin 16 or, above 65535, bin 32. An empty vector is drawn one time in eight, since it is
    // written as an empty array and not as a bin.
    const std::size_t n = k == 0 ? 0 : k == 1 ? 256 + below(70000) : 1 + below(40);
    b.resize(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
  }
  // Casts an index to the enum, which relies on its values running from 0 without gaps in step
  // with the list of names. An enum with explicit, scattered values would get invalid ones here.
  template <class E>
  requires std::is_enum_v<E>
  void fill(E& e) { e = static_cast<E>(below(mp::EnumTraits<E>::variants.size())); }
  // The 4 is the number of diff targets: working tree, staged, path and commit. It is written out
  // by hand, so a fifth alternative would not be generated until this number is raised.
  void fill(GitDiffTarget& t) { t.value = variant<GitDiffTarget::Variant>(below(4)); }

  // Fills a record from its codec's own field list, so a field added to the spec is generated
  // without a change here. Each entry's type carries a pointer to its member, which picks the
  // matching fill overload. Unit variants have no field list, so that step is compiled out and
  // they are returned as built.
  template <class A>
  A record() {
    A a{};
    if constexpr (!std::is_base_of_v<mp::UnitVariant, A>)
      std::apply([&](const auto&... f) { (fill(a.*(std::decay_t<decltype(f)>::member)), ...); },
                 mp::RecordCodec<A>::spec.fields);
    return a;
  }
  // Turns a runtime index into a compile-time alternative by comparing it with every position in
  // turn. Only the matching position builds a record, so the others use up no random numbers. An
  // index past the end matches nothing and leaves the first alternative in place.
  template <class V>
  V variant(std::size_t index) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      V out;
      ((index == I ? (out.template emplace<I>(record<std::variant_alternative_t<I, V>>()), 0) : 0),
       ...);
      return out;
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
  }

 private:
  std::mt19937_64 rng_;
};

// The argument record alone, as "args" holds it.
template <class A>
constexpr bool is_unit = std::is_base_of_v<mp::UnitVariant, A>;

// Encodes the record without the surrounding "op" and "args" entries, ready for op_map to place it
// before the name. A unit operation has no record and gives no bytes at all, so callers must not
// read a first byte from it.
Bytes args_of(const Req& r) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (is_unit<A>)
          return Bytes{};
        else
          return enc(a);
      },
      r.value);
}
// Takes the number from the record's codec, the same source the writer uses for its field list.
// Optional fields count too, because an absent one is still written as nil.
std::size_t field_count(const Req& r) {
  return std::visit(
      [](const auto& a) -> std::size_t {
        using A = std::decay_t<decltype(a)>;
        if constexpr (is_unit<A>)
          return 0;
        else
          return mp::RecordCodec<A>::N;
      },
      r.value);
}
// Tells which requests the buffered path refuses. shell_input is the only operation picked here,
// and only with data: an empty vector is written as the empty array 90, which reads back in either
// order. For other operations get_if gives null and the result is false.
bool holds_bin(const Req& r) {
  const auto* in = std::get_if<Req::ShellInput>(&r.value);
  return in && !in->bytes.empty();
}

}  // namespace

TEST(WorkspaceRequestProperty, EveryOperationCountsWritesAndReadsBack) {
  Gen g(0x77737265710001ULL);
  // Twelve passes with the same generator, so each operation is tried with twelve different sets
  // of arguments.
  for (int round = 0; round < 12; ++round) {
    for (std::size_t i = 0; i < Req::kOperationCount; ++i) {
      const Req op{g.variant<Req::Variant>(i)};
      // Checks the generator before its output is used. If the wrong alternative came out, some
      // operation would silently go untested while the round trips still passed.
      ASSERT_EQ(op.index(), i);
      const Bytes bytes = enc(op);
      // This compares the counting pass with the written length for sizes that the golden values
      // do not reach, such as strings longer than 65535 bytes.
      EXPECT_EQ(mp::encoded_len(op), bytes.size()) << op.op_name();
      auto back = read_op(bytes);
      ASSERT_TRUE(back.has_value()) << op.op_name() << ": " << back.error().text();
      EXPECT_TRUE(*back == op) << op.op_name();

      // Fixed entry counts: 1 for a unit operation, 2 otherwise, and a full args map.
      const bool unit =
          std::visit([](const auto& a) { return is_unit<std::decay_t<decltype(a)>>; }, op.value);
      // 81 and 82 are MessagePack maps with one and two entries. A unit operation must not carry
      // an "args" entry, not even nil, although the reader would accept that.
      EXPECT_EQ(bytes[0], unit ? 0x81 : 0x82) << op.op_name();
      if (!unit) {
        const Bytes args = args_of(op);
        // Valid as long as a record has at most 15 fields, where the count fits in the low four
        // bits of the header. git_history with its five fields starts with 85.
        EXPECT_EQ(args[0], 0x80 | field_count(op)) << op.op_name();
        // The arguments are encoded as before and only moved in front of "op", which sends them
        // through the buffered path.
        auto swapped = read_op(op_map(Order::ArgsFirst, op.op_name(), args));
        // A non-empty byte vector is written as bin, and the buffered path refuses that, so here
        // the refusal is the expected result. All other requests have to read back unchanged.
        if (holds_bin(op)) {
          EXPECT_EQ(text_of(swapped), "invalid type: byte array, expected a sequence");
        } else {
          ASSERT_TRUE(swapped.has_value()) << op.op_name() << ": " << swapped.error().text();
          EXPECT_TRUE(*swapped == op) << op.op_name();
        }
      }

      // In an envelope, through the end-to-end message's entry points.
      WorkspaceRequestEnvelope e;
      // The operation under test stays the same while the four entries before it take random
      // values, including an absent idempotency key.
      g.fill(e.request_id);
      g.fill(e.project_id);
      g.fill(e.deadline_unix_ms);
      g.fill(e.idempotency_key);
      e.operation = op;
      Bytes out;
      mp::VecWriter w{mp::VecSink(out)};
      WorkspaceRequestEnvelope::write(w, e);
      EXPECT_EQ(WorkspaceRequestEnvelope::encoded_size(e), out.size());
      // 85 is a map of five entries. It holds for an absent idempotency key as well, since that
      // entry is written as nil.
      EXPECT_EQ(out[0], 0x85);
      mp::Reader r(out);
      auto env = WorkspaceRequestEnvelope::read_map(r);
      ASSERT_TRUE(env.has_value()) << env.error().text();
      EXPECT_TRUE(*env == e);
      // Every byte written must have been read. Anything left over would be taken for the start of
      // whatever follows the envelope in a larger message.
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}
