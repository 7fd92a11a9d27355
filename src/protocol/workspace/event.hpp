#pragma once
// Workspace events: what the program pushes to the app outside the request/response exchange.
//
// One event travels as the content of the end-to-end message "workspace_event": a
// WorkspaceEventEnvelope (project id, event number) around one WorkspaceEvent, tagged
// adjacently by "kind" (the name) and "value" (its content; every kind has one).
//
// Written form: {"project_id", "event_seq", "event": {"kind": name, "value": content}} with
// every field written (an absent optional as nil). Read forms: the envelope and GitProgressEvent
// as a map or an array (a bin is taken as the array of its bytes and never reads); the event as
// a map with its two keys in either order, or as [kind, value]; the other three contents as a
// map only. When "value" comes before "kind" it is buffered first and read by the buffered
// rules (index keys only as positive fixint, uint 8 or uint 64; "bytes" only as an array of
// integers).
//
// Entry points for the end-to-end message writer and reader:
//   WorkspaceEventEnvelope::write / encoded_size / read_map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/workspace/tagged.hpp"

namespace velomink::protocol {

// Progress of a remote git operation ("fetch", "pull", "push"), one line at a time.
struct GitProgressEvent {
  std::string operation_id;  // the same for every event of one operation
  std::string phase;
  std::string message;
  std::optional<std::uint8_t> percent;
  bool completed = false;       // true on the operation's last event
  std::optional<bool> success;  // the outcome, on the last event

  bool operator==(const GitProgressEvent&) const = default;
};

template <>
struct msgpack::RecordTraits<GitProgressEvent> {
  static constexpr auto spec() {
    using S = GitProgressEvent;
    namespace mp = msgpack;
    return mp::record<S>("GitProgressEvent", mp::field<&S::operation_id>("operation_id"),
                         mp::field<&S::phase>("phase"), mp::field<&S::message>("message"),
                         mp::field<&S::percent>("percent"), mp::field<&S::completed>("completed"),
                         mp::field<&S::success>("success"));
  }
};

struct WorkspaceEvent;

}  // namespace velomink::protocol

// The event kinds in wire index order: X(name, record of WorkspaceEvent). The names and
// WorkspaceEvent::Variant are made from this one list.
// clang-format off
#define VM_WORKSPACE_EVENT_KINDS(X)         \
  X("git_progress", GitProgressEvent)       \
  X("git_status_changed", GitStatusChanged) \
  X("shell_output", ShellOutput)            \
  X("shell_exit", ShellExit)
// clang-format on

namespace velomink::protocol::msgpack {
template <>
struct AdjacentEnumTraits<WorkspaceEvent> {
  static constexpr std::string_view name = "WorkspaceEvent";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_WORKSPACE_EVENT_KINDS(VM_PROTOCOL_KIND_NAME)});
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

struct WorkspaceEvent {
  struct GitStatusChanged {
    std::string fingerprint;  // as in the git status and summary results
    bool operator==(const GitStatusChanged&) const = default;
  };
  struct ShellOutput {
    std::string shell_id;
    std::uint64_t output_seq = 0;
    base::Bytes bytes;  // raw terminal output
    bool operator==(const ShellOutput&) const = default;
  };
  struct ShellExit {
    std::string shell_id;
    std::optional<std::int32_t> code;  // absent when no exit code is known
    bool operator==(const ShellExit&) const = default;
  };

  // In wire index order.
  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_WORKSPACE_EVENT_KINDS);
  Variant value;

  bool operator==(const WorkspaceEvent&) const = default;

  std::size_t index() const { return value.index(); }
  std::string_view kind_name() const;
};

template <>
struct msgpack::RecordTraits<WorkspaceEvent::GitStatusChanged> {
  static constexpr auto spec() {
    using S = WorkspaceEvent::GitStatusChanged;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceEvent::GitStatusChanged",
                                 mp::field<&S::fingerprint>("fingerprint"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceEvent::ShellOutput> {
  static constexpr auto spec() {
    using S = WorkspaceEvent::ShellOutput;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceEvent::ShellOutput", mp::field<&S::shell_id>("shell_id"),
                                 mp::field<&S::output_seq>("output_seq"),
                                 mp::field<&S::bytes>("bytes"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceEvent::ShellExit> {
  static constexpr auto spec() {
    using S = WorkspaceEvent::ShellExit;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceEvent::ShellExit", mp::field<&S::shell_id>("shell_id"),
                                 mp::field<&S::code>("code"))
        .map_only();
  }
};

struct WorkspaceEventEnvelope {
  std::string project_id;
  std::uint64_t event_seq = 0;  // 1 for a service's first event, saturating
  WorkspaceEvent event;

  bool operator==(const WorkspaceEventEnvelope&) const = default;

  // The content of a "workspace_event" message: the 3-entry map, written and counted by the
  // same code (encoded_size() is the exact length write() appends; SIZE_MAX when writing
  // would fail).
  static void write(msgpack::VecWriter& w, const WorkspaceEventEnvelope& e);
  static void write(msgpack::CountWriter& w, const WorkspaceEventEnvelope& e);
  static std::size_t encoded_size(const WorkspaceEventEnvelope& e);
  // Reads one envelope (map or array form) with the reader at its first byte and leaves the
  // reader after it. The first error ends the read; nothing partial is returned.
  static msgpack::DecodeResult<WorkspaceEventEnvelope> read_map(msgpack::Reader& r);
};

template <>
struct msgpack::RecordTraits<WorkspaceEventEnvelope> {
  static constexpr auto spec() {
    using S = WorkspaceEventEnvelope;
    namespace mp = msgpack;
    return mp::record<S>("WorkspaceEventEnvelope", mp::field<&S::project_id>("project_id"),
                         mp::field<&S::event_seq>("event_seq"),
                         mp::field<&S::event, AdjacentCodec<WorkspaceEvent>>("event"));
  }
};

}  // namespace velomink::protocol
