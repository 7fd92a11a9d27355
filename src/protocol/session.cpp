/*
 * Holds the wire tables of the session records and the names of the capabilities, then
 * instantiates the writers and readers that the rest of the program links against. Capability
 * lists in the two hello records go through a codec that writes them as plain name arrays but
 * reads them leniently, either straight from a Reader or from a value already buffered. Both read
 * paths match elements through the enum's name table. The name table and record tables must stand
 * before the export at the end, which instantiates code that uses them.
 */
#include "protocol/session.hpp"

#include <array>

#include "protocol/msgpack/msgpack.hpp"
#include "protocol/terminal/codec.hpp"  // the resume records' tables and the export macros

namespace velomink::protocol {
namespace {

// Indexed by the enumerator's value: Compression is 6 and gives "compression". A missing entry
// still compiles and leaves an empty name at the end, so a new capability needs the enum,
// kCapabilityCount and both tables changed together.
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityWireNames{
    "terminal_state",      "snapshot_recovery", "exactly_once_input", "incremental_scrollback",
    "terminal_transcript", "cli_metadata",      "compression",        "incremental_attrs",
    "workspace_rpc",       "terminal_streams"};
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityDisplayNames{
    "TerminalState",      "SnapshotRecovery", "ExactlyOnceInput", "IncrementalScrollback",
    "TerminalTranscript", "CliMetadata",      "Compression",      "IncrementalAttrs",
    "WorkspaceRpc",       "TerminalStreams"};

}  // namespace

// There is no range check: the value must be below kCapabilityCount.
std::string_view wire_name(Capability c) {
  return kCapabilityWireNames[static_cast<std::size_t>(c)];
}
std::string_view display_name(Capability c) {
  return kCapabilityDisplayNames[static_cast<std::size_t>(c)];
}

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

template <>
struct EnumTraits<protocol::Capability> {
  // Reuses the table behind wire_name, so the names written and the names accepted cannot drift
  // apart.
  static constexpr std::string_view name = "Capability";
  static constexpr std::array<std::string_view, protocol::kCapabilityCount> variants =
      protocol::kCapabilityWireNames;
};

}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// A capability list as the hello records carry it: written as an array of names; read leniently,
// because a newer app may offer capabilities this program does not know.
struct CapabilityListCodec {
  using Value = std::vector<Capability>;
  static std::string expecting() { return "a sequence"; }
  template <class S>
  static void write(msgpack::Writer<S>& w, const Value& v) {
    msgpack::Codec<Value>::write(w, v);
  }
  static msgpack::DecodeResult<Value> read(msgpack::Reader& r) {
    return deserialize_capabilities(r);
  }
  static msgpack::DecodeResult<Value> read_buffered(msgpack::BufferedRef v);
  // Leniency covers the elements, not the list itself: a lone byte in place of the list is a type
  // error.
  static msgpack::DecodeResult<Value> from_byte(std::uint8_t b) {
    return msgpack::decode_fail(
        msgpack::DecodeError::invalid_type(msgpack::Unexpected::unsigned_int(b), "a sequence"));
  }
};

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

template <>
struct RecordTraits<protocol::HelloV2> {
  static constexpr auto spec() {
    using S = protocol::HelloV2;
    // Field order counts as well as the keys, because the positional form carries no names. Naming
    // the codec here replaces the strict vector reader, which would refuse the whole hello over
    // one unknown capability.
    return record<S>("HelloV2", field<&S::protocol_versions>("protocol_versions"),
                     field<&S::capabilities, protocol::CapabilityListCodec>("capabilities"));
  }
};
template <>
struct RecordTraits<protocol::HelloAckV2> {
  static constexpr auto spec() {
    using S = protocol::HelloAckV2;
    return record<S>("HelloAckV2",
                     field<&S::selected_protocol_version>("selected_protocol_version"),
                     field<&S::capabilities, protocol::CapabilityListCodec>("capabilities"));
  }
};
template <>
struct RecordTraits<protocol::ProtocolRejectV2> {
  static constexpr auto spec() {
    using S = protocol::ProtocolRejectV2;
    return record<S>("ProtocolRejectV2", field<&S::reason>("reason"),
                     field<&S::supported_versions>("supported_versions"));
  }
};
template <>
struct RecordTraits<protocol::CliStatus> {
  static constexpr auto spec() {
    using S = protocol::CliStatus;
    return record<S>(
        "CliStatus", field<&S::cpu_percent_x10>("cpu_percent_x10"),
        field<&S::memory_bytes>("memory_bytes"), field<&S::rx_bytes_per_sec>("rx_bytes_per_sec"),
        field<&S::tx_bytes_per_sec>("tx_bytes_per_sec"), field<&S::process_name>("process_name"),
        field<&S::collected_at_unix_ms>("collected_at_unix_ms"));
  }
};
template <>
struct RecordTraits<protocol::CliMetadata> {
  static constexpr auto spec() {
    using S = protocol::CliMetadata;
    // project_id is not marked omit_when_absent, so an empty optional still takes its place in the
    // record.
    return record<S>("CliMetadata", field<&S::project_path>("project_path"),
                     field<&S::project_id>("project_id"));
  }
};

}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

namespace mp = msgpack;

std::expected<std::vector<Capability>, mp::DecodeError> deserialize_capabilities(mp::Reader& r) {
  auto t = r.next();
  if (!t) return mp::decode_fail(std::move(t).error());
  std::vector<Capability> out;
  if (t->family == mp::Family::Bin) {
    // Its bytes would be the elements, and a number alone is no capability: all dropped.
    auto bytes = r.payload(t->length);
    // The payload is consumed even though it is dropped, so that the reader stands at the next
    // field; a truncated one fails.
    if (!bytes) return mp::decode_fail(std::move(bytes).error());
    return out;
  }
  if (t->family != mp::Family::Array)
    return mp::decode_fail(mp::invalid_type_at(r, *t, "a sequence"));
  VM_MP_TRY_VOID(r.enter());
  // The length is only the sender's claim, so the reservation is also bounded by the input left: a
  // short message claiming billions of elements cannot force a huge allocation.
  out.reserve(mp::capped_reservation<Capability>(t->length, r.remaining()));
  for (std::uint32_t i = 0; i < t->length; ++i) {
    // Takes the element whole, whatever its shape, before it is matched. A failed match therefore
    // leaves the reader at the next element.
    auto element = mp::BufferedValue::read(r);
    if (!element) return mp::decode_fail(std::move(element).error());
    auto known = mp::Codec<Capability>::read_buffered(element->root());
    // The match error is discarded on purpose: ["compression", 7, "other"] yields just
    // Compression. Order and duplicates are kept.
    if (known) out.push_back(*known);
  }
  r.leave();
  return out;
}

mp::DecodeResult<std::vector<Capability>> CapabilityListCodec::read_buffered(mp::BufferedRef v) {
  if (v.kind() != mp::BufferedKind::Seq)
    return mp::decode_fail(mp::DecodeError::invalid_type(v.unexpected(), "a sequence"));
  std::vector<Capability> out;
  // The elements are already in memory, so their count needs no cap.
  out.reserve(v.size());
  for (mp::BufferedChildren c(v); !c.done();) {
    auto known = mp::Codec<Capability>::read_buffered(c.next());
    if (known) out.push_back(*known);
  }
  return out;
}

// Add a record to this list only with its table in place above or in codec.hpp, where the two
// resume records have theirs.
VM_PROTOCOL_SESSION_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)

}  // namespace velomink::protocol
