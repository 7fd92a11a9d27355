/*
 * Converts workspace-terminal messages to single JSON lines and back. Encoding builds the payload,
 * wraps it in a message with its direction, adds the token and dumps the result. Decoding runs the
 * parser with a DuplicateTracker as callback, then walks envelope, message and payload through one
 * Reader each, which consult both the parsed tree and the tracker. The readers only refer to those
 * two, so both must outlive them. The token is handed back as read; comparing it is the caller's
 * task.
 */
#include "gui_bridge/workspace_terminal_lines.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/encoding.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::gui_bridge {

namespace {

using Json = nlohmann::ordered_json;
using base::fail;

using base::Overloaded;

// The ordered JSON type keeps members in the order they are added, so kind comes first in the
// payload. The names written here must match those decode_command reads.
Json payload_json(const GuiWorkspaceTerminalCommand& command) {
  using C = GuiWorkspaceTerminalCommand;
  Json p = Json::object();
  std::visit(Overloaded{
                 [&](const C::Attach&) { p["kind"] = "attach"; },
                 [&](const C::Detach&) { p["kind"] = "detach"; },
                 [&](const C::Input& v) {
                   p["kind"] = "input";
                   p["bytes"] = base::base64_encode(v.bytes);
                 },
                 [&](const C::Resize& v) {
                   p["kind"] = "resize";
                   p["cols"] = v.cols;
                   p["rows"] = v.rows;
                 },
                 [&](const C::Close&) { p["kind"] = "close"; },
             },
             command.value);
  return p;
}

// Mirrors decode_event in the same way: a new event kind needs a branch in both.
Json payload_json(const GuiWorkspaceTerminalEvent& event) {
  using E = GuiWorkspaceTerminalEvent;
  Json p = Json::object();
  std::visit(Overloaded{
                 [&](const E::Ready&) { p["kind"] = "ready"; },
                 [&](const E::Started& v) {
                   p["kind"] = "started";
                   p["shell_id"] = v.shell_id;
                 },
                 [&](const E::Output& v) {
                   p["kind"] = "output";
                   p["shell_id"] = v.shell_id;
                   p["bytes"] = base::base64_encode(v.bytes);
                 },
                 [&](const E::Exit& v) {
                   p["kind"] = "exit";
                   p["shell_id"] = v.shell_id;
                   // A missing exit code is written as an explicit null, which optional_i32 reads
                   // back as no value.
                   p["code"] = v.code ? Json(*v.code) : Json(nullptr);
                 },
                 [&](const E::Heartbeat&) { p["kind"] = "heartbeat"; },
             },
             event.value);
  return p;
}

// Where an object sits in the envelope; members of other objects are never looked at.
enum class Role { envelope, message, payload, other };

// One open object or array. last_key is the member whose value is being parsed, which is how a
// nested object learns its role; seen holds the keys met so far in this object alone.
struct Frame {
  Role role;
  std::string last_key;
  std::set<std::string> seen;
};

// Tracks the members of each object while the parser runs, so that a member given twice can
// be seen (the DOM keeps only one of them).
struct DuplicateTracker {
  std::vector<Frame> stack;
  // Has no slot for Role::other, so the enum order matters: the first three roles double as
  // indexes.
  std::array<std::set<std::string>, 3> duplicated;  // by role: envelope, message, payload

  // Called by the parser for each event. Starts push a frame and ends pop it, so the top of the
  // stack is the container that a key belongs to. Returning true keeps the element in the tree;
  // this callback only observes.
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.push_back({role_of_new_object(), {}, {}});
        break;
      case Json::parse_event_t::array_start:
        // Arrays get a frame too, so an object inside one has the array as its parent and cannot
        // pass for the message or payload.
        stack.push_back({Role::other, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          auto& top = stack.back();
          top.last_key = parsed.get<std::string>();
          // The insert fails when the key is already in this object. Testing the role keeps the
          // index below 3. For a payload with cols 80 and then cols 100, the second cols lands in
          // the payload's set.
          if (!top.seen.insert(top.last_key).second && top.role != Role::other) {
            duplicated[static_cast<std::size_t>(top.role)].insert(top.last_key);
          }
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

  // Must run before the new frame is pushed, since it reads the parent from the top of the stack.
  // A payload member counts only directly inside the message, which in turn must sit directly
  // inside the outermost object.
  Role role_of_new_object() const {
    if (stack.empty()) return Role::envelope;
    const auto& parent = stack.back();
    if (parent.role == Role::envelope && parent.last_key == "message") return Role::message;
    if (parent.role == Role::message && parent.last_key == "payload") return Role::payload;
    return Role::other;
  }

  bool is_duplicated(Role role, const char* key) const {
    return duplicated[static_cast<std::size_t>(role)].contains(key);
  }
};

// Typed access to the members of one object. Each getter returns the value or an error naming the
// key, and the role selects which duplicates apply.
class Reader {
 public:
  Reader(const Json& object, const DuplicateTracker& tracker, Role role)
      : object_(object), tracker_(tracker), role_(role) {}

  base::Result<const Json*> member(const char* key) const {
    // Checked before the lookup, because the tree holds just one of the two values and would look
    // normal. The pointer returned below points into the tree and is valid as long as that is.
    if (tracker_.is_duplicated(role_, key)) return fail(fmt_key("duplicate member", key));
    const auto it = object_.find(key);
    if (it == object_.end()) return fail(fmt_key("missing member", key));
    return &*it;
  }

  base::Result<std::string> text(const char* key) const {
    const Json* v = VM_TRY(member(key));
    if (!v->is_string()) return fail(fmt_key("expected a string in", key));
    return v->get<std::string>();
  }

  base::Result<base::Bytes> bytes(const char* key) const {
    auto t = VM_TRY(text(key));
    auto decoded = base::base64_decode(t);
    if (!decoded) return fail(fmt_key("invalid base64 in", key));
    return std::move(*decoded);
  }

  base::Result<std::uint16_t> u16(const char* key) const {
    const Json* v = VM_TRY(member(key));
    // The type test comes first, so a negative number, a fraction or a string is refused before it
    // is read. 65535 passes and 65536 fails.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 65535) {
      return fail(fmt_key("expected an integer from 0 to 65535 in", key));
    }
    return static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }

  base::Result<std::optional<std::int32_t>> optional_i32(const char* key) const {
    if (tracker_.is_duplicated(role_, key)) return fail(fmt_key("duplicate member", key));
    const auto it = object_.find(key);
    // A missing member and a null both mean no value; a wrong type or range is still an error.
    if (it == object_.end() || it->is_null()) return std::optional<std::int32_t>{};
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // form has its own range test. 2147483647 fits, 2147483648 falls through to the error, and -1
    // takes the second branch.
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)) {
        return std::optional<std::int32_t>(static_cast<std::int32_t>(it->get<std::uint64_t>()));
      }
    } else if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      if (n >= lo && n <= hi) return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
    return fail(fmt_key("expected a 32-bit integer or null in", key));
  }

 private:
  static std::string fmt_key(const char* what, const char* key) {
    return std::string(what) + " \"" + key + "\"";
  }
  const Json& object_;
  const DuplicateTracker& tracker_;
  Role role_;
};

// Reads kind first and then only the members that kind needs, so extra members do not matter. An
// unknown kind is an error, not a default.
base::Result<GuiWorkspaceTerminalCommand> decode_command(const Reader& r) {
  using C = GuiWorkspaceTerminalCommand;
  const auto kind = VM_TRY(r.text("kind"));
  if (kind == "attach") return C{C::Attach{}};
  if (kind == "detach") return C{C::Detach{}};
  if (kind == "input") return C{C::Input{VM_TRY(r.bytes("bytes"))}};
  if (kind == "resize") {
    const auto cols = VM_TRY(r.u16("cols"));
    const auto rows = VM_TRY(r.u16("rows"));
    return C{C::Resize{cols, rows}};
  }
  if (kind == "close") return C{C::Close{}};
  return fail("unknown command kind");
}

// Follows the same pattern as decode_command. In an exit event shell_id is required, while code
// may be absent or null.
base::Result<GuiWorkspaceTerminalEvent> decode_event(const Reader& r) {
  using E = GuiWorkspaceTerminalEvent;
  const auto kind = VM_TRY(r.text("kind"));
  if (kind == "ready") return E{E::Ready{}};
  if (kind == "heartbeat") return E{E::Heartbeat{}};
  if (kind == "started") return E{E::Started{VM_TRY(r.text("shell_id"))}};
  if (kind == "output") {
    auto id = VM_TRY(r.text("shell_id"));
    auto bytes = VM_TRY(r.bytes("bytes"));
    return E{E::Output{std::move(id), std::move(bytes)}};
  }
  if (kind == "exit") {
    auto id = VM_TRY(r.text("shell_id"));
    const auto code = VM_TRY(r.optional_i32("code"));
    return E{E::Exit{std::move(id), code}};
  }
  return fail("unknown event kind");
}

// Makes sure the value is an object before a Reader is built on it, since Reader looks members up
// without testing the type.
base::Result<const Json*> object_member(const Reader& r, const char* key) {
  const Json* v = VM_TRY(r.member(key));
  if (!v->is_object()) return fail(std::string("expected an object in \"") + key + "\"");
  return v;
}

}  // namespace

base::Result<std::string> encode_gui_workspace_terminal_line(
    std::string_view token, const GuiWorkspaceTerminalMessage& message) {
  Json msg = Json::object();
  std::visit(Overloaded{
                 [&](const GuiWorkspaceTerminalCommand& c) {
                   msg["direction"] = "command";
                   msg["payload"] = payload_json(c);
                 },
                 [&](const GuiWorkspaceTerminalEvent& e) {
                   msg["direction"] = "event";
                   msg["payload"] = payload_json(e);
                 },
             },
             message.value);
  Json envelope = Json::object();
  envelope["token"] = std::string(token);
  envelope["message"] = std::move(msg);
  try {
    // An indent of -1 gives the compact form. Line feeds inside strings are escaped, so the one
    // added below is the only raw one and marks the end of the line. The strict handler throws on
    // bad UTF-8, which becomes an error result here.
    std::string line = envelope.dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (const Json::exception& e) {
    return fail(std::string("cannot write the line: ") + e.what());
  }
}

// Checks from the outside in and stops at the first failure. A resize line reads
// {"token":"t","message":{"direction":"command","payload":{"kind":"resize","cols":80,"rows":24}}}:
// the direction picks decode_command, whose kind then picks cols and rows.
base::Result<GuiWorkspaceTerminalEnvelope> decode_gui_workspace_terminal_line(
    std::string_view line) {
  if (!base::is_valid_utf8(line)) return fail("the line is not valid UTF-8");
  line = base::trim_unicode_whitespace_end(line);
  DuplicateTracker tracker;
  Json root;
  try {
    // Passed by reference, because the parser keeps its own copy of the callback and the
    // duplicates would otherwise be recorded in that copy. With exceptions off, bad JSON comes
    // back as a discarded value, tested below.
    root = Json::parse(line, std::ref(tracker), /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return fail("the line is not JSON");
  }
  if (root.is_discarded()) return fail("the line is not JSON");
  if (!root.is_object()) return fail("the line is not a JSON object");

  const Reader envelope(root, tracker, Role::envelope);
  auto token = VM_TRY(envelope.text("token"));
  const Json* message = VM_TRY(object_member(envelope, "message"));
  const Reader msg(*message, tracker, Role::message);
  const auto direction = VM_TRY(msg.text("direction"));
  const Json* payload = VM_TRY(object_member(msg, "payload"));
  const Reader pay(*payload, tracker, Role::payload);

  if (direction == "command") {
    auto command = VM_TRY(decode_command(pay));
    return GuiWorkspaceTerminalEnvelope{std::move(token),
                                        GuiWorkspaceTerminalMessage{std::move(command)}};
  }
  if (direction == "event") {
    auto event = VM_TRY(decode_event(pay));
    return GuiWorkspaceTerminalEnvelope{std::move(token),
                                        GuiWorkspaceTerminalMessage{std::move(event)}};
  }
  return fail("unknown direction");
}

}  // namespace velomink::gui_bridge
