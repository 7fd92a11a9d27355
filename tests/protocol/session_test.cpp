// Session records: worked bytes and sizes, the reading contract of each record, the lenient
// capability list, version lists, and generated values written, counted and read back.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "terminal_test_support.hpp"

namespace velomink::protocol::test {
namespace {

using Cap = Capability;

// The record alone: serialize_variant's output without 0x81 and the one-letter kind name.
template <class T>
Bytes record_bytes(const T& v, bool named = true) {
  // The prefix is three bytes, the map marker, the fixstr marker and the letter, so the offset
  // below holds only while the name has one letter.
  Bytes b = variant_bytes("k", v, named);
  return Bytes(b.begin() + 3, b.end());
}

// Comparing hex texts rather than byte vectors keeps a mismatch readable next to the msgpack
// markers in the expected value.
std::string hex(const Bytes& b) {
  return base::hex_encode(b);
}

TEST(SessionGolden, WorkedBytesAndSizes) {
  const Bytes hello = variant_bytes("hello_v2", HelloV2{{2}, {Cap::TerminalState}});
  EXPECT_EQ(hex(hello), hex(wire(R"(81 a8 "hello_v2" 82 b1 "protocol_versions" 91 02
                                    ac "capabilities" 91 ae "terminal_state")")));
  // The envelope takes 1 + 9 = 10 bytes. The record takes 1 for its map, 18 and 13 for the two
  // keys, 2 for the version list, 1 for the capability list header and 15 for its element, 50 in
  // all.
  EXPECT_EQ(hello.size(), 10u + 50u);

  const ResumeAcceptedV2 accepted{ResumeAcceptMode::UpToDate, 7};
  const Bytes acc = variant_bytes("resume_accepted_v2", accepted);
  EXPECT_EQ(hex(acc), hex(wire(R"(81 b2 "resume_accepted_v2" 82 a4 "mode" aa "up_to_date"
                                  b0 "target_state_seq" 07)")));
  // 1 + 19 for the envelope and its name, then 1 for the map, 5 + 11 for the mode and 17 + 1 for
  // the sequence number: 20 + 35 = 55. The counter on the next line must reach the same size as
  // the bytes actually written.
  EXPECT_EQ(acc.size(), 55u);
  EXPECT_EQ(variant_count("resume_accepted_v2", accepted), 55u);

  // Every value here is at its smallest: nil, zero or the default stream name. The name passed
  // along is free text to the helper, which is why it can differ from the kind's name in the
  // message envelope.
  const ResumeV2 resume{std::nullopt, 0, std::nullopt, "legacy", 0};
  const Bytes res = variant_bytes("resume", resume);
  EXPECT_EQ(hex(res), hex(wire(R"(81 a6 "resume" 85 af "terminal_run_id" c0
                                  b6 "last_applied_state_seq" 00 b0 "last_snapshot_id" c0
                                  af "input_stream_id" a6 "legacy" ae "last_input_ack" 00)")));
  // 8 bytes of envelope and name, 1 for the map, 87 for the five keys and 11 for the values, where
  // "legacy" takes 7 and the other four take 1 each. The generated test further down reuses the
  // 87.
  EXPECT_EQ(res.size(), 107u);
  EXPECT_EQ(variant_count("resume", resume), 107u);

  // Read without project_id, written back with it as nil.
  auto meta = read_exported<CliMetadata>(wire("81 'project_path' 'p'"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->project_id, std::nullopt);
  EXPECT_EQ(hex(record_bytes(*meta)), hex(wire("82 'project_path' 'p' 'project_id' c0")));
}

TEST(SessionGolden, CapabilityNamesAndTheirSizes) {
  struct Row {
    Cap cap;
    const char* wire_name;
    const char* display;
    // Encoded size of the name, its length plus one marker byte: `terminal_state` has 14 letters,
    // hence 15.
    std::size_t bytes;
  };
  const Row rows[] = {
      {Cap::TerminalState, "terminal_state", "TerminalState", 15},
      {Cap::SnapshotRecovery, "snapshot_recovery", "SnapshotRecovery", 18},
      {Cap::ExactlyOnceInput, "exactly_once_input", "ExactlyOnceInput", 19},
      {Cap::IncrementalScrollback, "incremental_scrollback", "IncrementalScrollback", 23},
      {Cap::TerminalTranscript, "terminal_transcript", "TerminalTranscript", 20},
      {Cap::CliMetadata, "cli_metadata", "CliMetadata", 13},
      {Cap::Compression, "compression", "Compression", 12},
      {Cap::IncrementalAttrs, "incremental_attrs", "IncrementalAttrs", 18},
      {Cap::WorkspaceRpc, "workspace_rpc", "WorkspaceRpc", 14},
      {Cap::TerminalStreams, "terminal_streams", "TerminalStreams", 17},
  };
  // Collects the rows while they are checked one by one, so the list of all ten is tested in the
  // same order without a second table. The ten elements sum to 169 bytes.
  std::vector<Cap> all;
  std::size_t elements = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(wire_name(r.cap), r.wire_name);
    EXPECT_EQ(display_name(r.cap), r.display);
    // {"protocol_versions": [], "capabilities": [cap]}: 1 + 18 + 1 + 13 + 1 + the element.
    EXPECT_EQ(record_bytes(HelloV2{{}, {r.cap}}).size(), 34 + r.bytes) << r.wire_name;
    EXPECT_EQ(hex(record_bytes(HelloV2{{}, {r.cap}})),
              hex(cat({wire("82 'protocol_versions' 90 'capabilities' 91"),
                       wire(std::string("'") + r.wire_name + "'")})));
    all.push_back(r.cap);
    elements += r.bytes;
  }
  // All ten, in their own order, and the list of 16 with its 3-byte header.
  EXPECT_EQ(record_bytes(HelloV2{{}, all}).size(), 33 + 1 + elements);
  // Fifteen is the most a one-byte array header can hold, so sixteen is the smallest list with the
  // 3-byte header: 33 + 3 + 192 = 228 bytes.
  std::vector<Cap> sixteen(16, Cap::Compression);
  EXPECT_EQ(record_bytes(HelloV2{{}, sixteen}).size(), 33 + 3 + 16 * 12u);
}

// ---- reading contracts --------------------------------------------------------------------

template <class T>
RecordContract<T> contract(
    std::string description, T sample, std::vector<FieldRule> fields,
    std::function<void(T&, std::size_t)> to_default = [](T&, std::size_t) {}) {
  // The sample is copied, not moved, because the next initializer serializes it again to get the
  // contract's bytes; braces evaluate from left to right, so a move would leave record_bytes an
  // emptied value. The default `to_default` does nothing and suits records whose fields are all
  // required.
  return RecordContract<T>{
      std::move(description), sample,
      record_bytes(sample),   std::move(fields),
      std::move(to_default),  [](const Bytes& in) { return read_exported<T>(in); }};
}

TEST(SessionRead, RecordContracts) {
  // The three rules differ in what absence and nil mean: a required field must be present, an
  // optional one reads as empty, and a defaulted one takes a fixed value when absent but does not
  // accept nil.
  constexpr Field R = Field::Required;
  constexpr Field O = Field::Optional;
  constexpr Field D = Field::Defaulted;
  contract("struct HelloV2", HelloV2{{1, 2, 300}, {Cap::TerminalState, Cap::WorkspaceRpc}},
           {{"protocol_versions", R}, {"capabilities", R}})
      .check();
  contract("struct HelloAckV2", HelloAckV2{2, {Cap::Compression}},
           {{"selected_protocol_version", R}, {"capabilities", R}})
      .check();
  contract("struct ProtocolRejectV2", ProtocolRejectV2{"no common version", {2}},
           {{"reason", R}, {"supported_versions", R}})
      .check();
  // The type argument is spelled out because T cannot be deduced from a lambda passed as
  // std::function. The calls without a lambda leave it out.
  contract<ResumeV2>("struct ResumeV2", ResumeV2{"r001", 9, 3, "k1", 4},
                     {{"terminal_run_id", O},
                      {"last_applied_state_seq", R},
                      {"last_snapshot_id", O},
                      {"input_stream_id", D},
                      {"last_input_ack", R}},
                     [](ResumeV2& v, std::size_t i) {
                       // The index is the field's position in the rule table above. Only 0, 2 and
                       // 3 can be absent, so 1 and 4 have no branch; reordering the table means
                       // renumbering these lines.
                       if (i == 0) v.terminal_run_id.reset();
                       if (i == 2) v.last_snapshot_id.reset();
                       if (i == 3) v.input_stream_id = "legacy";
                     })
      .check();
  contract("struct ResumeAcceptedV2", ResumeAcceptedV2{ResumeAcceptMode::ReplayingPatches, 70000},
           {{"mode", R}, {"target_state_seq", R}})
      .check();
  contract("struct CliStatus", CliStatus{125, 1ull << 33, 300, 4, "zsh", 1'700'000'000'000ull},
           {{"cpu_percent_x10", R},
            {"memory_bytes", R},
            {"rx_bytes_per_sec", R},
            {"tx_bytes_per_sec", R},
            {"process_name", R},
            {"collected_at_unix_ms", R}})
      .check();
  // One field alone may be absent, so the callback can ignore the index.
  contract<CliMetadata>("struct CliMetadata", CliMetadata{"/home/p", "0123abcd"},
                        {{"project_path", R}, {"project_id", O}},
                        [](CliMetadata& v, std::size_t) { v.project_id.reset(); })
      .check();
}

TEST(SessionRead, FieldsParticularToTheSessionRecords) {
  // Absent and nil are different for `input_stream_id`: leaving it out gives "legacy", as the
  // check after the loop shows, while nil is refused. In the second row the bad value is reported
  // although a required field is missing too, because values are checked as they are read.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      // nil in the defaulted input_stream_id is no text.
      {"83 'last_applied_state_seq' 00 'input_stream_id' c0 'last_input_ack' 00",
       "invalid type: unit value, expected a string"},
      {"82 'last_applied_state_seq' 00 'last_snapshot_id' ff",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [in, text] : refusals) EXPECT_EQ(exported_error<ResumeV2>(wire(in)), text) << in;
  EXPECT_EQ(
      read_exported<ResumeV2>(wire("82 'last_applied_state_seq' 05 'last_input_ack' 06")).value(),
      (ResumeV2{std::nullopt, 5, std::nullopt, "legacy", 6}));

  // The three modes have indices 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(exported_error<ResumeAcceptedV2>(wire("82 'mode' 03 'target_state_seq' 00")),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Names match exactly; a hyphen in place of the underscore makes an unknown variant.
  EXPECT_EQ(exported_error<ResumeAcceptedV2>(wire("82 'mode' 'up-to-date' 'target_state_seq' 00")),
            "unknown variant `up-to-date`, expected one of `up_to_date`, `replaying_patches`, "
            "`sending_snapshot`");
  // A mode may also be written as a one-entry map from its name to nil, the same form the message
  // envelope accepts for a kind without content.
  EXPECT_EQ(read_exported<ResumeAcceptedV2>(
                wire("82 'mode' 81 'sending_snapshot' c0 'target_state_seq' 01"))
                .value(),
            (ResumeAcceptedV2{ResumeAcceptMode::SendingSnapshot, 1}));

  // Missing fields are named in table order.
  EXPECT_EQ(exported_error<CliStatus>(
                wire("84 'cpu_percent_x10' 00 'memory_bytes' 00 'rx_bytes_per_sec' 00 "
                     "'collected_at_unix_ms' 00")),
            "missing field `tx_bytes_per_sec`");
  // 65536 is the first value beyond u16. The error comes before any complaint about the five
  // fields that are missing.
  EXPECT_EQ(exported_error<CliStatus>(wire("81 'cpu_percent_x10' ce 00 01 00 00")),
            "invalid value: integer `65536`, expected u16");

  // A key given as bytes, and a field given by its index.
  EXPECT_EQ(read_exported<ProtocolRejectV2>(wire("82 c4 06 \"reason\" 'x' 01 91 02")).value(),
            (ProtocolRejectV2{"x", {2}}));

  // A bin in place of a whole record is a positional form of one-byte integers.
  EXPECT_EQ(exported_error<HelloV2>(wire("c4 01 02")),
            "invalid type: integer `2`, expected a sequence");
  // The first byte is taken as the version and the second is then offered to the capability list,
  // which cannot be a number.
  EXPECT_EQ(exported_error<HelloAckV2>(wire("c4 02 02 01")),
            "invalid type: integer `1`, expected a sequence");
  // Four bytes fill the four leading number fields, and then the record is too short. With a fifth
  // byte, in the next check, the error changes to a type error because that field is a text.
  EXPECT_EQ(exported_error<CliStatus>(wire("c4 04 01 02 03 04")),
            "invalid length 4, expected struct CliStatus with 6 elements");
  EXPECT_EQ(exported_error<CliStatus>(wire("c4 05 01 02 03 04 05")),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(exported_error<ResumeV2>(wire("c4 01 01")),
            "invalid type: integer `1`, expected option");
  // A number inside a bin does not pass for a mode, even though 0 would be a valid index.
  EXPECT_EQ(exported_error<ResumeAcceptedV2>(wire("c4 02 00 07")),
            "invalid type: integer `0`, expected enum ResumeAcceptMode");
}

TEST(SessionRead, VersionLists) {
  EXPECT_EQ(
      read_exported<ProtocolRejectV2>(wire("82 'reason' 'r' 'supported_versions' c4 02 01 02"))
          .value(),
      (ProtocolRejectV2{"r", {1, 2}}));
  // Width and sign of the encoding do not matter, only the value: d0 02 is a signed 2, cd ff ff is
  // 65535 and cc 80 is 128.
  EXPECT_EQ(read_exported<HelloV2>(
                wire("82 'protocol_versions' 93 d0 02 cd ff ff cc 80 'capabilities' 90"))
                .value()
                .protocol_versions,
            (std::vector<std::uint16_t>{2, 65535, 128}));
  // Unlike the capability list, a version list is strict: one element that is no u16 fails the
  // whole record.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"92 01 ce 00 01 00 00", "invalid value: integer `65536`, expected u16"},
      {"91 c0", "invalid type: unit value, expected u16"},
      {"91 'x'", "wrong msgpack marker FixStr(1)"},
      {"c0", "invalid type: unit value, expected a sequence"},
      {"80", "invalid type: map, expected a sequence"},
  };
  for (const auto& [list, text] : refusals) {
    EXPECT_EQ(
        exported_error<HelloV2>(wire("82 'protocol_versions' " + list + " 'capabilities' 90")),
        text)
        << list;
  }
}

// ---- the lenient capability list ----------------------------------------------------------

std::vector<Cap> capabilities(const std::string& spec) {
  // Works on the bare list without a record around it, and expects success even when every element
  // is dropped.
  const Bytes in = wire(spec);
  mp::Reader r(in);
  auto v = deserialize_capabilities(r);
  EXPECT_TRUE(v.has_value()) << spec << ": " << (v ? "" : v.error().text());
  if (v) {
    // Dropped elements must still be consumed to their last byte. A reader that stopped early
    // would take the rest of an element for the next field of the record.
    EXPECT_EQ(r.position(), in.size()) << spec;
  }
  return v.value_or(std::vector<Cap>{});
}
// Reads as above but returns the error. "<read>" marks an unexpected success, so such a case fails
// with a readable difference.
std::string capabilities_error(const std::string& spec) {
  const Bytes in = wire(spec);
  mp::Reader r(in);
  auto v = deserialize_capabilities(r);
  return v ? "<read>" : v.error().text();
}

TEST(SessionCapabilities, UnknownAndRefusedElementsAreDroppedInOrder) {
  // Duplicates stay and order is kept. The bare 07 is dropped although it is a valid index,
  // because an index counts only as the key of a one-entry map with nil as value, as in 81 09 c0,
  // where 9 is the last capability.
  EXPECT_EQ(capabilities("97 'terminal_state' 'not_a_capability' 07 'terminal_state' c0 "
                         "81 'compression' c0 81 09 c0"),
            (std::vector<Cap>{Cap::TerminalState, Cap::TerminalState, Cap::Compression,
                              Cap::TerminalStreams}));
  // An index in a one-entry map: positive fixint, uint 8 and uint 64, never uint 16 or 32.
  EXPECT_EQ(capabilities("91 81 05 c0"), std::vector<Cap>{Cap::CliMetadata});
  EXPECT_EQ(capabilities("91 81 cc 05 c0"), std::vector<Cap>{Cap::CliMetadata});
  EXPECT_EQ(capabilities("91 81 cf 00 00 00 00 00 00 00 05 c0"),
            std::vector<Cap>{Cap::CliMetadata});
  // The same index 5 is dropped in these two widths, while the 8-bit and 64-bit forms above are
  // accepted; the reader must keep this distinction.
  EXPECT_EQ(capabilities("91 81 cd 00 05 c0"), std::vector<Cap>{});
  EXPECT_EQ(capabilities("91 81 ce 00 00 00 05 c0"), std::vector<Cap>{});
  // The name as bytes counts as a map key, not standing alone.
  EXPECT_EQ(capabilities("92 81 c4 0c \"cli_metadata\" c0 c4 0c \"cli_metadata\""),
            std::vector<Cap>{Cap::CliMetadata});
  // Everything else is no capability: a value that is not nil, another map size, other kinds.
  EXPECT_EQ(capabilities(
                "9a 81 'cli_metadata' c3 81 'cli_metadata' 80 82 'compression' c0 'compression' c0 "
                "80 'Compression' 0a d0 00 ca 3f c0 00 00 c3 92 'compression' c0"),
            std::vector<Cap>{});
  // Invalid UTF-8 in a name costs only that element here, whereas in a kind name it fails the
  // message.
  EXPECT_EQ(capabilities("91 a2 ff fe"), std::vector<Cap>{});
  EXPECT_EQ(capabilities("90"), std::vector<Cap>{});
  // The 16-bit array header with a count of zero is an ordinary empty list.
  EXPECT_EQ(capabilities("dc 00 00"), std::vector<Cap>{});
  // A bin is a list of numbers, none of them a capability.
  EXPECT_EQ(capabilities("c4 00"), std::vector<Cap>{});
  // The bytes 0, 1 and 2 would all be valid indices, but inside a bin they are bare numbers and
  // are dropped like the bare 07 above.
  EXPECT_EQ(capabilities("c4 03 00 01 02"), std::vector<Cap>{});
}

TEST(SessionCapabilities, OnlyAnUnreadableElementOrANonListFailsTheRecord) {
  // Leniency applies to elements, not to the list: anything that is neither an array nor a bin is
  // refused, even a single valid capability name.
  EXPECT_EQ(capabilities_error("c0"), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(capabilities_error("'compression'"),
            "invalid type: string \"compression\", expected a sequence");
  EXPECT_EQ(capabilities_error("81 'compression' c0"), "invalid type: map, expected a sequence");
  EXPECT_EQ(capabilities_error("05"), "invalid type: integer `5`, expected a sequence");
  // Two elements are announced and one is there. An element that cannot be read to its end leaves
  // no position to go on from, so it cannot be dropped.
  EXPECT_EQ(capabilities_error("92 'compression'"),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(capabilities_error("91 c1"), "wrong msgpack marker Reserved");
  // a5 announces five bytes of text but only three follow, the marker and the letters of 'ab'.
  EXPECT_EQ(capabilities_error("91 a5 'ab'"),
            "IO error while reading data: unexpected end of file");
  // The list takes a level, each nested element its own: 1023 open containers read, 1024 fail.
  auto nested = [](std::size_t depth) {
    // Starts with one array, so the loop adds depth - 1 more, and the closing empty array brings
    // the total to depth + 1 containers. nested(1022) therefore opens 1023 and nested(1023) opens
    // 1024.
    std::string s = "91";
    for (std::size_t i = 1; i < depth; ++i) s += " 91";
    return s + " 90";
  };
  EXPECT_EQ(capabilities(nested(1022)), std::vector<Cap>{});
  EXPECT_EQ(capabilities_error(nested(1023)), "depth limit exceeded");
  // Through the hello record.
  EXPECT_EQ(exported_error<HelloV2>(wire("82 'protocol_versions' 90 'capabilities' c0")),
            "invalid type: unit value, expected a sequence");
  // The bin gives an empty list and the rest of the record reads normally.
  EXPECT_EQ(read_exported<HelloAckV2>(
                wire("82 'selected_protocol_version' 02 'capabilities' c4 02 01 02"))
                .value(),
            (HelloAckV2{2, {}}));
}

// ---- generated values ---------------------------------------------------------------------

// Sizes by the formulas of the session records (named maps).
std::size_t u(std::uint64_t v) {
  // Bytes of an unsigned integer in its shortest form: 127 takes 1, 128 takes 2, 300 takes 3 and
  // 65536 takes 5.
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (1ull << 32) ? 5 : 9;
}
// Bytes of a text of n bytes with its header: 31 gives 32, 32 gives 34 and 256 gives 259.
std::size_t t(std::size_t n) {
  return n + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5);
}
// Header size of an array. There is no 8-bit count for arrays, so the size goes from 1 at 15
// elements straight to 3 at 16.
std::size_t h(std::size_t n) {
  return n < 16 ? 1 : n < 65536 ? 3 : 5;
}
// Counts the list without its key, since the two records that use it name the field differently;
// callers add the 18 or 19 bytes of the key.
std::size_t versions(const std::vector<std::uint16_t>& v) {
  std::size_t n = h(v.size());
  for (auto x : v) n += u(x);
  return n;
}
// Includes the 13 bytes of the `capabilities` key, so callers must not add them again. One marker
// byte per name is enough while the names stay below 32 bytes.
std::size_t caps(const std::vector<Cap>& v) {
  std::size_t n = 13 + h(v.size());
  for (Cap c : v) n += 1 + wire_name(c).size();
  return n;
}

struct Gen {
  // The seed is fixed, so each run produces the same values and a failing iteration can be
  // repeated.
  std::mt19937_64 rng{0x5e55'10aa};
  // Returns a value from 0 to max, inclusive. About half the calls prefer an edge where the
  // encoded width changes, trying up to eleven draws for one that does not exceed max; if none
  // fits, the uniform draw below takes over.
  std::uint64_t pick(std::uint64_t max) {
    static constexpr std::uint64_t edges[] = {
        0, 1, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL, UINT64_MAX};
    if (rng() % 2) {
      for (int i = 0; i < 11; ++i) {
        const std::uint64_t e = edges[rng() % 11];
        if (e <= max) return e;
      }
    }
    // For UINT64_MAX the sum max + 1 would wrap to zero and the remainder would divide by it, so
    // that case uses the raw number.
    return max == UINT64_MAX ? rng() : rng() % (max + 1);
  }
  std::string text() {
    // Lengths on both sides of the header limits at 32 and 256. The next step replaces one in 64
    // with 65536, which needs the longest header; that is kept rare because such texts are large.
    static constexpr std::size_t lengths[] = {0, 1, 31, 32, 255, 256, 7};
    std::size_t n = lengths[rng() % 7];
    if (rng() % 64 == 0) n = 65536;
    std::string s;
    // One character in five takes two bytes, so the text can end one byte past n, for example 32
    // instead of 31. The size formulas use the real size() and are not affected.
    while (s.size() < n)
      s += (rng() % 5 == 0) ? std::string("\xc3\xa9") : std::string(1, 'a' + rng() % 26);
    return s;
  }
  std::optional<std::string> opt_text() { return rng() % 3 ? std::optional(text()) : std::nullopt; }
  // 15 and 16 lie on the two sides of the one-byte array header.
  std::size_t count() { return std::array<std::size_t, 6>{0, 1, 2, 15, 16, 3}[rng() % 6]; }
  std::vector<std::uint16_t> versions() {
    std::vector<std::uint16_t> v(count());
    for (auto& x : v) x = static_cast<std::uint16_t>(pick(65535));
    return v;
  }
  std::vector<Cap> caps() {
    // Each number below kCapabilityCount is a valid capability, so the lenient reader drops
    // nothing and the round trip can demand equality. Repeated entries are possible and must
    // survive.
    std::vector<Cap> v(count());
    for (auto& c : v) c = static_cast<Cap>(rng() % kCapabilityCount);
    return v;
  }
};

// Ties four things together for one value: the size formula, the counter, the writer and the
// reader. The formula covers the record only, and the 3 added to it is the envelope with the
// one-letter name.
template <class T>
void check_generated(const T& v, std::size_t formula) {
  const Bytes named = variant_bytes("k", v);
  EXPECT_EQ(variant_count("k", v), named.size());
  EXPECT_EQ(named.size(), 3 + formula);
  auto back = read_variant_content<T>(named, "k");
  // A failed ASSERT leaves this helper but not the calling loop, so later records are still
  // tested.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == v);
  // The formulas describe named maps, so the positional form is checked only against its own
  // counter and by reading it back.
  const Bytes positional = variant_bytes("k", v, false);
  EXPECT_EQ(variant_count("k", v, false), positional.size());
  auto back_positional = read_variant_content<T>(positional, "k");
  ASSERT_TRUE(back_positional.has_value()) << back_positional.error().text();
  EXPECT_TRUE(*back_positional == v);
}

TEST(SessionProperty, GeneratedRecordsCountWhatTheyWriteAndReadBack) {
  Gen g;
  for (int i = 0; i < 300; ++i) {
    // Adds the iteration number to each failure inside the helper, whose own line numbers are the
    // same for all records.
    SCOPED_TRACE(i);
    const HelloV2 hello{g.versions(), g.caps()};
    // 1 for the map header and 18 for the `protocol_versions` key; the other key is already
    // counted in caps().
    check_generated(hello, 1 + 18 + versions(hello.protocol_versions) + caps(hello.capabilities));
    const HelloAckV2 ack{static_cast<std::uint16_t>(g.pick(65535)), g.caps()};
    check_generated(ack, 1 + 26 + u(ack.selected_protocol_version) + caps(ack.capabilities));
    const ProtocolRejectV2 reject{g.text(), g.versions()};
    check_generated(reject,
                    1 + 7 + t(reject.reason.size()) + 19 + versions(reject.supported_versions));
    const ResumeV2 resume{g.opt_text(), g.pick(UINT64_MAX),
                          g.rng() % 2 ? std::optional(g.pick(UINT64_MAX)) : std::nullopt, g.text(),
                          g.pick(UINT64_MAX)};
    // The resume size as a whole variant: 3 + name + 87 + the values.
    const std::size_t resume_size =
        3 + 1 + 87 + (resume.terminal_run_id ? t(resume.terminal_run_id->size()) : 1) +
        u(resume.last_applied_state_seq) +
        (resume.last_snapshot_id ? u(*resume.last_snapshot_id) : 1) +
        t(resume.input_stream_id.size()) + u(resume.last_input_ack);
    // The formula above includes the 3 bytes of the envelope, which check_generated adds itself,
    // so they are taken off here.
    check_generated(resume, resume_size - 3);
    const ResumeAcceptedV2 accepted{static_cast<ResumeAcceptMode>(g.rng() % 3), g.pick(UINT64_MAX)};
    // Indexed by the enum's value, so the order must follow ResumeAcceptMode: `up_to_date` 10 + 1,
    // `replaying_patches` 17 + 1, `sending_snapshot` 16 + 1.
    static constexpr std::size_t mode_size[] = {11, 18, 17};
    check_generated(accepted, 1 + 5 + mode_size[static_cast<int>(accepted.mode)] + 17 +
                                  u(accepted.target_state_seq));
    const CliStatus status{static_cast<std::uint16_t>(g.pick(65535)),
                           g.pick(UINT64_MAX),
                           g.pick(UINT64_MAX),
                           g.pick(UINT64_MAX),
                           g.text(),
                           g.pick(UINT64_MAX)};
    // The constants are the key sizes in field order, each the name's length plus one:
    // `cpu_percent_x10` has 15 letters and counts 16, `collected_at_unix_ms` has 20 and counts 21.
    check_generated(status, 1 + 16 + u(status.cpu_percent_x10) + 13 + u(status.memory_bytes) + 17 +
                                u(status.rx_bytes_per_sec) + 17 + u(status.tx_bytes_per_sec) + 13 +
                                t(status.process_name.size()) + 21 +
                                u(status.collected_at_unix_ms));
    const CliMetadata meta{g.text(), g.opt_text()};
    // 13 and 11 are the two keys. A missing project id still costs its key and one byte of nil,
    // matching the worked bytes at the top.
    check_generated(meta, 1 + 13 + t(meta.project_path.size()) + 11 +
                              (meta.project_id ? t(meta.project_id->size()) : 1));
  }
}

}  // namespace
}  // namespace velomink::protocol::test
