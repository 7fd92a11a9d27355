// The end-to-end message: the kind table, golden bytes of the envelope, the two kinds without a
// record of their own, and every decoding rule of the envelope with its exact error.
#include "protocol/plain_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/terminal_test_support.hpp"

namespace velomink::protocol::test {

namespace {

// Success gives a text in angle brackets that names the kind, so a case that expects an error but
// decodes fails with a message telling what was read instead.
std::string decode_error(const Bytes& in) {
  auto r = decode_plain_msg(in);
  return r ? std::string("<decoded ") + std::string(r->kind_name()) + ">" : r.error().text();
}

// The helper returns a value, which rules out ASSERT_TRUE, so a failed decode records the failure
// and goes on with a heartbeat as a stand-by result. The error text is streamed only when the
// check fails, so r.error() is not touched on success.
PlainMsg decoded(const Bytes& in) {
  auto r = decode_plain_msg(in);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(PlainMsg{PlainMsg::Heartbeat{}});
}

// Writes through an explicit VecWriter, which lets the caller choose the configuration: with
// `named` records are maps keyed by field name, without it they are arrays of values.
Bytes serialized(const PlainMsg& m, bool named = true) {
  Bytes out;
  mp::VecWriter w{mp::VecSink(out), named};
  serialize(w, m);
  EXPECT_TRUE(w.ok());
  return out;
}

PlainMsg exit_with(std::optional<std::int32_t> code) {
  return PlainMsg{PlainMsg::ProcessExit{code}};
}

// The names stand in table order, so the position of a name is also its wire index: `hello_v2` is
// 0, `process_exit` is 5 and `heartbeat` is 17. The unknown-variant error must repeat this list
// exactly, so a new or moved kind has to be changed here too.
const std::string kAllNames =
    "one of `hello_v2`, `hello_ack_v2`, `protocol_reject_v2`, `resume_v2`, `resume_accepted_v2`, "
    "`process_exit`, `terminal_snapshot_v2`, `terminal_patch_v2`, `render_ack_v2`, "
    "`request_snapshot_v2`, `request_transcript_v2`, `transcript_chunk_v2`, `input_event_v2`, "
    "`input_ack_v2`, `resize_event_v2`, `resize_ack_v2`, `terminal_stream_v2`, `heartbeat`, "
    "`cli_status`, `cli_metadata`, `workspace_request`, `workspace_response`, `workspace_event`";

// Messages with their exact bytes: both kinds without a record, and one kind of each way the
// content is written (the per-record writer, the session writer, a workspace envelope).
struct Golden {
  // Printed with each failed check, since the loops over the table do not show which entry they
  // are at.
  const char* what;
  PlainMsg msg;
  Bytes bytes;
};

// The exit codes sit on both sides of the width limits, because the writer must choose the
// shortest integer form: 127 is the single byte 7f, 128 needs cc 80, 300 needs cd 01 2c, -32 is
// still the single byte e0 and -33 needs d0 df.
std::vector<Golden> goldens() {
  return {
      {"heartbeat", PlainMsg{PlainMsg::Heartbeat{}}, wire("'heartbeat'")},
      {"exit 0", exit_with(0), wire("81 'process_exit' 81 'code' 00")},
      {"exit -1", exit_with(-1), wire("81 'process_exit' 81 'code' ff")},
      {"exit 300", exit_with(300), wire("81 'process_exit' 81 'code' cd 01 2c")},
      {"exit -32", exit_with(-32), wire("81 'process_exit' 81 'code' e0")},
      {"exit -33", exit_with(-33), wire("81 'process_exit' 81 'code' d0 df")},
      {"exit 127", exit_with(127), wire("81 'process_exit' 81 'code' 7f")},
      {"exit 128", exit_with(128), wire("81 'process_exit' 81 'code' cc 80")},
      {"exit min", exit_with(INT32_MIN), wire("81 'process_exit' 81 'code' d2 80 00 00 00")},
      {"exit without code", exit_with(std::nullopt), wire("81 'process_exit' 81 'code' c0")},
      {"resize_ack_v2", PlainMsg{ResizeAckV2{7}}, wire("81 'resize_ack_v2' 81 'resize_seq' 07")},
      {"cli_metadata", PlainMsg{CliMetadata{"/p", std::nullopt}},
       wire("81 'cli_metadata' 82 'project_path' '/p' 'project_id' c0")},
      {"hello_v2", PlainMsg{HelloV2{{2}, {Capability::TerminalState, Capability::Compression}}},
       wire("81 'hello_v2' 82 'protocol_versions' 91 02 'capabilities' 92 'terminal_state' "
            "'compression'")},
      {"workspace_event",
       PlainMsg{
           WorkspaceEventEnvelope{"p1", 3, WorkspaceEvent{WorkspaceEvent::GitStatusChanged{"f"}}}},
       wire("81 'workspace_event' 83 'project_id' 'p1' 'event_seq' 03 'event' 82 'kind' "
            "'git_status_changed' "
            "'value' 81 'fingerprint' 'f'")},
      {"workspace_request",
       PlainMsg{WorkspaceRequestEnvelope{"r", "p", 9, std::nullopt,
                                         WorkspaceRequest{WorkspaceRequest::GitStatus{}}}},
       wire("81 'workspace_request' 85 'request_id' 'r' 'project_id' 'p' 'deadline_unix_ms' 09 "
            "'idempotency_key' c0 'operation' 81 'op' 'git_status'")},
      {"workspace_response",
       PlainMsg{WorkspaceResponseEnvelope{
           "r", "p", WorkspaceResult{WorkspaceResponse{WorkspaceResponse::Ack{}}}}},
       wire("81 'workspace_response' 83 'request_id' 'r' 'project_id' 'p' 'result' 81 'Ok' 81 "
            "'kind' 'ack'")},
  };
}

}  // namespace

// The golden encodings of this file, also fed (cut and corrupted) to the decoders elsewhere.
std::vector<Bytes> plain_msg_golden_vectors() {
  // Defined outside the unnamed namespace so that other test sources can link to it. Only the
  // bytes are copied out; the messages and labels end with the temporary table.
  std::vector<Bytes> out;
  for (const Golden& g : goldens()) out.push_back(g.bytes);
  return out;
}

TEST(PlainMsg, KindTableIsTheWireOrder) {
  // The samples below take the first kind (0), the last (22) and the two without a record (5 and
  // 17), so a kind added or dropped anywhere shifts at least the count checked here.
  EXPECT_EQ(kPlainMsgKindCount, 23u);
  const PlainMsg samples[] = {PlainMsg{HelloV2{}}, PlainMsg{PlainMsg::ProcessExit{}},
                              PlainMsg{PlainMsg::Heartbeat{}}, PlainMsg{WorkspaceEventEnvelope{}}};
  // Paired with `samples` by index, so both arrays must keep the same order and length.
  const std::pair<PlainMsgKind, std::string_view> expected[] = {
      {PlainMsgKind::HelloV2, "hello_v2"},
      {PlainMsgKind::ProcessExit, "process_exit"},
      {PlainMsgKind::Heartbeat, "heartbeat"},
      {PlainMsgKind::WorkspaceEvent, "workspace_event"}};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(samples[i].kind(), expected[i].first);
    EXPECT_EQ(samples[i].kind_name(), expected[i].second);
  }
  // Positions are part of the wire format, because a kind may also arrive as its index. Inserting
  // a kind before these two would move them and change the meaning of the numbers peers send.
  EXPECT_EQ(static_cast<int>(PlainMsgKind::TerminalSnapshotV2), 6);
  EXPECT_EQ(static_cast<int>(PlainMsgKind::TerminalStreamV2), 16);
  EXPECT_EQ(wire_name(PlainMsgKind::WorkspaceResponse), "workspace_response");
  // Every name is a fixstr, so the envelope adds two bytes and the name.
  for (std::string_view n : kPlainMsgKindNames) EXPECT_LT(n.size(), 32u) << n;
}

TEST(PlainMsg, GoldenBytesWriteAndReadBack) {
  for (const Golden& g : goldens()) {
    // Two writing paths must give the same golden bytes: this overload, which returns its own
    // buffer, and the explicit writer inside serialized(). ASSERT stops here on failure because
    // the next line dereferences the result.
    auto bytes = serialize(g.msg);
    ASSERT_TRUE(bytes) << g.what;
    EXPECT_EQ(*bytes, g.bytes) << g.what;
    EXPECT_EQ(serialized(g.msg), g.bytes) << g.what;
    EXPECT_EQ(decoded(g.bytes), g.msg) << g.what;
  }
  // Counted by hand: 1 for the envelope map, 13 for the name with its marker, 1 for the record
  // map, 5 for `code` with its marker and 1 for the value make 21.
  EXPECT_EQ(wire("81 'process_exit' 81 'code' 00").size(), 21u);
}

TEST(PlainMsg, PositionalConfiguration) {
  // heartbeat is the bare name in every configuration; process_exit's record is an array.
  EXPECT_EQ(serialized(PlainMsg{PlainMsg::Heartbeat{}}, false), wire("'heartbeat'"));
  // Only the record changes shape: the envelope remains a one-entry map with the kind's name as
  // key, and 81 'code' 05 becomes 91 05.
  EXPECT_EQ(serialized(exit_with(5), false), wire("81 'process_exit' 91 05"));
  EXPECT_EQ(serialized(exit_with(std::nullopt), false), wire("81 'process_exit' 91 c0"));
  EXPECT_EQ(serialized(PlainMsg{ResizeAckV2{7}}, false), wire("81 'resize_ack_v2' 91 07"));
  // The decoder is given no configuration; it tells an array from a map by the marker, so both
  // written forms read back through the same call.
  EXPECT_EQ(decoded(wire("81 'process_exit' 91 05")), exit_with(5));
  // Record kinds read in place take every form of their record.
  EXPECT_EQ(decoded(wire("81 'resize_ack_v2' 91 07")), PlainMsg{ResizeAckV2{7}});
  // A bin stands for an array of one-byte integers, so c4 01 07 reads like 91 07. The next case
  // spells a map of one entry with the longer 16-bit header.
  EXPECT_EQ(decoded(wire("81 'resize_ack_v2' c4 01 07")), PlainMsg{ResizeAckV2{7}});
  EXPECT_EQ(decoded(wire("81 'resize_ack_v2' de 00 01 'resize_seq' 07")), PlainMsg{ResizeAckV2{7}});
}

TEST(PlainMsg, HeartbeatForms) {
  // Index 17 is 0x11, which explains the numeric forms below. The kind may be a bare identifier or
  // the key of a one-entry map whose value is nil, and the identifier itself may be a string, a
  // bin or an unsigned integer wider than needed.
  const PlainMsg hb{PlainMsg::Heartbeat{}};
  for (const char* form :
       {"11", "'heartbeat'", "c4 09 \"heartbeat\"", "d9 09 \"heartbeat\"", "81 'heartbeat' c0",
        "81 11 c0", "81 c4 09 \"heartbeat\" c0", "de 00 01 11 c0", "df 00 00 00 01 'heartbeat' c0",
        "cc 11", "cd 00 11", "cf 00 00 00 00 00 00 00 11"})
    EXPECT_EQ(decoded(wire(form)), hb) << form;

  // Inside the map form the content has to be nil. Zero and an empty map are refused by their
  // marker, and a map that ends after the key is reported as missing input.
  EXPECT_EQ(decode_error(wire("81 'heartbeat' 00")), "wrong msgpack marker FixPos(0)");
  EXPECT_EQ(decode_error(wire("81 'heartbeat' 80")), "wrong msgpack marker FixMap(0)");
  EXPECT_EQ(decode_error(wire("81 'heartbeat'")),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(PlainMsg, KindIdentifierErrors) {
  struct Case {
    const char* input;
    std::string error;
  };
  // Hex 17 is 23, one past the last index. d0 05 is refused although 5 is in range, because a
  // signed integer does not count as an identifier. The envelope map must have exactly one entry,
  // and the length error prints the count found: 0 for 80, 2 for 82. A bare name or index of a
  // kind with content fails by the shape that kind expects, a struct for `process_exit` and a
  // newtype for the others tried.
  const Case cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"'Heartbeat'", "unknown variant `Heartbeat`, expected " + kAllNames},
      {"81 'HELLO_V2' 80", "unknown variant `HELLO_V2`, expected " + kAllNames},
      {"c4 03 \"abc\"", "unknown variant `abc`, expected " + kAllNames},
      {"17", "invalid value: integer `23`, expected variant index 0 <= i < 23"},
      {"cd 01 00", "invalid value: integer `256`, expected variant index 0 <= i < 23"},
      {"d0 05", "invalid type: integer `5`, expected variant identifier"},
      {"ff", "invalid type: integer `-1`, expected variant identifier"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"c3", "invalid type: boolean `true`, expected variant identifier"},
      {"80", "array had incorrect length, expected 0"},
      {"82 11 c0 11 c0", "array had incorrect length, expected 2"},
      {"de 00 02", "array had incorrect length, expected 2"},
      {"de 00", "IO error while reading data: failed to fill whole buffer"},
      {"df 00 00", "IO error while reading data: failed to fill whole buffer"},
      {"'hello_v2'", "invalid type: unit variant, expected newtype variant"},
      {"00", "invalid type: unit variant, expected newtype variant"},
      {"'workspace_event'", "invalid type: unit variant, expected newtype variant"},
      {"'process_exit'", "invalid type: unit variant, expected struct variant"},
      {"05", "invalid type: unit variant, expected struct variant"},
      {"81 a2 ff fe c0",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(wire(c.input)), c.error) << c.input;
}

TEST(PlainMsg, ProcessExitContent) {
  struct Case {
    const char* content;
    std::optional<std::int32_t> code;
  };
  // A missing code and a nil code both read as no code. Unknown keys are skipped together with
  // their whole value, nested containers included, and the code is found wherever it stands in the
  // map. d0 9c is the signed byte -100.
  const Case readable[] = {
      {"80", std::nullopt},
      {"81 'code' c0", std::nullopt},
      {"81 'code' 01", 1},
      {"82 'code' 01 'other' 02", 1},
      {"82 'other' 92 01 02 'code' d0 9c", -100},
      {"81 00 2a", 42},             // field index
      {"81 c4 04 \"code\" 07", 7},  // key as bin
      {"82 c0 01 'code' 03", 3},    // a key of another type is passed over
      {"82 92 01 02 81 01 02 'code' 04", 4},
      {"82 01 05 'code' 06", 6},  // an index that is not the code
      {"81 'code' d3 ff ff ff ff ff ff ff ff", -1},
  };
  for (const Case& c : readable) {
    // The content is attached behind the same envelope start, so each row varies the record alone.
    EXPECT_EQ(decoded(cat({wire("81 'process_exit'"), wire(c.content)})), exit_with(c.code))
        << c.content;
  }
  EXPECT_EQ(decoded(wire("81 'process_exit' 91 c0")), exit_with(std::nullopt));
  // Both shortcuts at once: the kind as index 5 and the record as a positional array.
  EXPECT_EQ(decoded(wire("81 05 91 09")), exit_with(9));

  struct Bad {
    const char* content;
    std::string error;
  };
  // An empty array is refused although an empty map is not, since a positional record needs its
  // one element. A bin byte cannot fill the optional code, unlike the same number in 91 05. Index
  // 0 and the name `code` are one field, so using both is a duplicate. ce 80 00 00 00 is
  // 2147483648, one above the i32 maximum.
  const Bad bad[] = {
      {"90", "invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"c4 00", "invalid length 0, expected struct variant PlainMsg::ProcessExit with 1 element"},
      {"c4 01 05", "invalid type: integer `5`, expected option"},
      {"92 01 02", "array had incorrect length, expected 1"},
      {"82 'code' 01 'code' 02", "duplicate field `code`"},
      {"82 'code' 01 00 02", "duplicate field `code`"},
      {"81 'code' ce 80 00 00 00", "invalid value: integer `2147483648`, expected i32"},
      {"81 'code' c3", "invalid type: boolean `true`, expected i32"},
      {"81 'code' a1 \"x\"", "wrong msgpack marker FixStr(1)"},
      {"a4 \"code\"",
       "invalid type: string \"code\", expected struct variant PlainMsg::ProcessExit"},
      {"07", "invalid type: integer `7`, expected struct variant PlainMsg::ProcessExit"},
      {"c0", "invalid type: unit value, expected struct variant PlainMsg::ProcessExit"},
      {"81 'code'", "IO error while reading marker: failed to fill whole buffer"},
      {"82 c0", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(decode_error(cat({wire("81 'process_exit'"), wire(b.content)})), b.error)
        << b.content;
}

TEST(PlainMsg, ReadsOneMessageAndIgnoresWhatFollows) {
  // The bytes after the message would be errors if they were read, c1 being the reserved marker,
  // so success shows that decoding stops at the end of the first message.
  EXPECT_EQ(decoded(wire("11 ff ff")), PlainMsg{PlainMsg::Heartbeat{}});
  EXPECT_EQ(decoded(wire("81 'process_exit' 81 'code' 00 c1 c1")), exit_with(0));
  EXPECT_EQ(decoded(cat({wire("81 'resize_ack_v2' 81 'resize_seq' 07"), Bytes(100, 0xc1)})),
            PlainMsg{ResizeAckV2{7}});
}

TEST(PlainMsg, RecordContentErrorsPassUpUnchanged) {
  // The content's own reader decides; the envelope adds nothing to its error.
  EXPECT_EQ(decode_error(wire("81 'resize_ack_v2' 80")), "missing field `resize_seq`");
  EXPECT_EQ(decode_error(wire("81 'resize_ack_v2' c0")),
            "invalid type: unit value, expected struct ResizeAckV2");
  // The array announces three elements but the input ends after two, so the failure comes from
  // reading the third.
  EXPECT_EQ(decode_error(wire("81 'workspace_event' 93 'p' 01")),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(decode_error(wire("81 'cli_metadata' 81 'project_path' 05")),
            "invalid type: integer `5`, expected a string");
}

TEST(PlainMsg, DepthBudgetCountsTheContentNotTheEnvelope) {
  // {"process_exit": {"other": [[[...]]], ...}}: the envelope map takes no level, the record
  // map one, so 1022 nested arrays inside it still read and 1023 do not.
  auto nested = [](std::size_t arrays) {
    Bytes b = wire("81 'process_exit' 82 'other'");
    // Each 0x91 opens an array of one element and the 0x00 closes the innermost. The code follows
    // the skipped value, so reading 1 back also proves that the skip ended at the right byte.
    b.insert(b.end(), arrays, 0x91);
    b.push_back(0x00);
    const Bytes tail = wire("'code' 01");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The record map and 1022 arrays make 1023 open levels, the most that reads; one array more is
  // the 1024th and fails even though its value would only be skipped.
  EXPECT_EQ(decoded(nested(1022)), exit_with(1));
  EXPECT_EQ(decode_error(nested(1023)), "depth limit exceeded");
}

}  // namespace velomink::protocol::test
