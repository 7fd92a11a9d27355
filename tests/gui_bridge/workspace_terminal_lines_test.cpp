/*
 * Pins down the text format of terminal messages by running the encoder and decoder on literal
 * lines, with no socket or thread involved. Encoding is compared byte for byte, then each kind of
 * message is encoded and decoded back to an equal value. Hand-written lines then mark the
 * decoder's limits: which departures from the encoder's own output it still accepts, and which
 * make it refuse the line. The tests share no mutable state, only small builders for messages and
 * command lines, so they can run in any order.
 */
#include "gui_bridge/workspace_terminal_lines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velomink::gui_bridge {
namespace {

using C = GuiWorkspaceTerminalCommand;
using E = GuiWorkspaceTerminalEvent;

// Wraps one command variant in the message type. Naming C explicitly selects the command side,
// which the encoder writes as the direction "command".
template <class T>
GuiWorkspaceTerminalMessage cmd(T v) {
  return {C{std::move(v)}};
}
// Event counterpart of the builder above; naming E is what makes the direction "event".
template <class T>
GuiWorkspaceTerminalMessage ev(T v) {
  return {E{std::move(v)}};
}
// A plain literal converts to string_view only up to its first zero byte, so callers whose data
// contains zeros pass a string or view with an explicit length.
base::Bytes bytes(std::string_view s) {
  return base::to_bytes(s);
}

TEST(GuiWorkspaceTerminalLines, EveryVariantIsWrittenExactly) {
  // Payloads are written out by hand so that an encoder change cannot alter the expectation along
  // with the result. The bytes FF 00 become "/wA=", which shows both the '/' of the standard
  // base64 alphabet and the padding. The lowest exit code is spelled -2147483647 - 1 because
  // 2147483648 does not fit an int, and a missing code is written as null, not left out.
  const struct {
    GuiWorkspaceTerminalMessage message;
    const char* payload;
  } cases[] = {
      {ev(E::Ready{}), R"({"kind":"ready"})"},
      {ev(E::Started{"sh-1"}), R"({"kind":"started","shell_id":"sh-1"})"},
      {ev(E::Output{"sh-1", bytes("hi\n")}),
       R"({"kind":"output","shell_id":"sh-1","bytes":"aGkK"})"},
      {ev(E::Output{"s", {}}), R"({"kind":"output","shell_id":"s","bytes":""})"},
      {ev(E::Exit{"s", 0}), R"({"kind":"exit","shell_id":"s","code":0})"},
      {ev(E::Exit{"s", -2147483647 - 1}), R"({"kind":"exit","shell_id":"s","code":-2147483648})"},
      {ev(E::Exit{"s", std::nullopt}), R"({"kind":"exit","shell_id":"s","code":null})"},
      {ev(E::Heartbeat{}), R"({"kind":"heartbeat"})"},
      {cmd(C::Attach{}), R"({"kind":"attach"})"},
      {cmd(C::Detach{}), R"({"kind":"detach"})"},
      {cmd(C::Input{bytes(std::string_view("\xFF\x00", 2))}), R"({"kind":"input","bytes":"/wA="})"},
      {cmd(C::Resize{120, 40}), R"({"kind":"resize","cols":120,"rows":40})"},
      {cmd(C::Close{}), R"({"kind":"close"})"},
  };
  for (const auto& c : cases) {
    const bool is_event = std::holds_alternative<E>(c.message.value);
    // The payload brings its own braces, so the final "}}" closes message and the outer object.
    // The first case gives
    // {"token":"t0k","message":{"direction":"event","payload":{"kind":"ready"}}} plus a line feed.
    const std::string want = std::string(R"({"token":"t0k","message":{"direction":")") +
                             (is_event ? "event" : "command") + R"(","payload":)" + c.payload +
                             "}}\n";
    EXPECT_EQ(encode_gui_workspace_terminal_line("t0k", c.message).value(), want);
  }
}

TEST(GuiWorkspaceTerminalLines, TextsUseJsonEscapesAndKeepNonAscii) {
  // The length 14 keeps the trailing zero byte, which would otherwise end the literal. The two
  // sequences appended are a two-byte and a three-byte UTF-8 character.
  const std::string id =
      std::string("q\"b\\ \b\t\n\f\r\x01\x1f\x7f\0", 14) + "\xC3\xA9\xE2\x82\xAC";
  const auto line = encode_gui_workspace_terminal_line("tok", ev(E::Started{id})).value();
  EXPECT_EQ(line,
            "{\"token\":\"tok\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":"
            "\"started\",\"shell_id\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000"
            "\xC3\xA9\xE2\x82\xAC\"}}}\n");
  // A line feed ends a line, so the one inside the id must leave only in escaped form; a raw one
  // would split the message in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(GuiWorkspaceTerminalLines, InvalidUtf8TextFailsToEncode) {
  // C3 opens a two-byte sequence that never gets its second byte.
  EXPECT_FALSE(encode_gui_workspace_terminal_line("tok", ev(E::Started{"\xC3"})));
  // Ready carries no text, so this failure can only come from the token.
  EXPECT_FALSE(encode_gui_workspace_terminal_line("\xFF", ev(E::Ready{})));
}

TEST(GuiWorkspaceTerminalLines, EveryVariantRoundTrips) {
  // Serves as token and as shell id, so both go through escaping and a four-byte UTF-8 character.
  const std::string tricky = "a\"\\\x01\n\xF0\x9F\x98\x80";
  // Outputs of one, two and three bytes cover each base64 padding: "YQ==", "YWI=" and "YWJj". The
  // numbers include the largest exit code and both ends of the 0 to 65535 range for sizes.
  const GuiWorkspaceTerminalMessage messages[] = {
      ev(E::Ready{}),
      ev(E::Started{tricky}),
      ev(E::Output{tricky, {}}),
      ev(E::Output{"x", bytes("a")}),
      ev(E::Output{"x", bytes("ab")}),
      ev(E::Output{"x", bytes("abc")}),
      ev(E::Output{"x", bytes(std::string("\x00\xFF\x80\n", 4))}),
      ev(E::Exit{tricky, 2147483647}),
      ev(E::Exit{"x", -1}),
      ev(E::Exit{"x", std::nullopt}),
      ev(E::Heartbeat{}),
      cmd(C::Attach{}),
      cmd(C::Detach{}),
      cmd(C::Input{bytes(std::string("\x1b[A\x00", 4))}),
      cmd(C::Resize{0, 65535}),
      cmd(C::Close{}),
  };
  for (const auto& m : messages) {
    const auto line = encode_gui_workspace_terminal_line(tricky, m).value();
    const auto back = decode_gui_workspace_terminal_line(line);
    // The assertion stops the test before back is dereferenced. Its streamed operands are
    // evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(back) << line << back.error().message();
    EXPECT_EQ(back->token, tricky);
    EXPECT_EQ(back->message, m) << line;
  }
}

// Leaves the outer object and message open; whatever follows the payload has to close both.
constexpr const char* kHead = R"({"token":"t","message":{"direction":"command","payload":)";

// A custom tail replaces the two closing braces as well as the line feed, which lets a case add
// members after the payload, cut the line short or append text.
std::string command_line(const std::string& payload, const std::string& tail = "}}\n") {
  return kHead + payload + tail;
}

TEST(GuiWorkspaceTerminalLines, LenientReadingAccepts) {
  // Member order is free, and the line feed may be missing. The "detach" case closes the payload
  // early to put extra members in message and in the outer object; the nested "direction" does not
  // count as a repeat. After the end, even U+0085, U+00A0 and U+3000 are accepted as white space.
  // An absent exit code reads the same as null.
  const struct {
    std::string line;
    GuiWorkspaceTerminalMessage want;
  } cases[] = {
      {command_line(R"({"rows":40,"cols":120,"kind":"resize"})"), cmd(C::Resize{120, 40})},
      {R"({"message":{"payload":{"kind":"close"},"direction":"command"},"token":"t"})",
       cmd(C::Close{})},
      {command_line(R"({"kind":"attach","extra":[{"kind":"x"},{"kind":"y"}]})"), cmd(C::Attach{})},
      {command_line(R"({"kind":"detach"},"more":{"direction":1})", "},\"x\":null}\n"),
       cmd(C::Detach{})},
      // An unknown member may repeat: only known members are guarded.
      {command_line(R"({"kind":"attach","pad":1,"pad":2})"), cmd(C::Attach{})},
      // A member this variant does not know may repeat too.
      {command_line(R"({"kind":"attach","bytes":"","bytes":""})"), cmd(C::Attach{})},
      {command_line(R"({"kind":"input","bytes":""})"), cmd(C::Input{})},
      {command_line(R"({"kind":"close"})", "}}\r\n"), cmd(C::Close{})},
      {command_line(R"({"kind":"close"})", "}}  \t\x0b\f\xC2\x85\xC2\xA0\xE3\x80\x80"),
       cmd(C::Close{})},
      {" \t\r\n" + command_line(R"( { "kind" : "close" } )", " } }"), cmd(C::Close{})},
      {command_line(R"({"kind":"resize","cols":0,"rows":0})"), cmd(C::Resize{0, 0})},
      {R"({"token":"t","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s"}}})",
       ev(E::Exit{"s", std::nullopt})},
      {R"({"token":"t","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s","code":null}}})",
       ev(E::Exit{"s", std::nullopt})},
      {R"({"token":"t","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s","code":-7}}})",
       ev(E::Exit{"s", -7})},
  };
  for (const auto& c : cases) {
    const auto got = decode_gui_workspace_terminal_line(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    EXPECT_EQ(got->token, "t");
    EXPECT_EQ(got->message, c.want) << c.line;
  }
}

TEST(GuiWorkspaceTerminalLines, MalformedLinesAreRefusedWhole) {
  // Unlike command_line, this adds no tail, so each event case ends with three braces of its own:
  // payload, message and outer object.
  const std::string event_head = R"({"token":"t","message":{"direction":"event","payload":)";
  // Sizes must be written as plain integers: 80.0 and 8e1 are refused although their value is
  // whole. In "YR==", R stands for 010001, whose low four bits belong to no byte and must be zero,
  // as in "YQ==". The \n in "YW\nJj" is a JSON escape, so the base64 text itself contains a line
  // feed.
  const std::string cases[] = {
      "",
      "\n",
      "   \r\n",
      "[]",
      "null",
      R"({"token":"t"})",
      R"({"message":{"direction":"command","payload":{"kind":"close"}}})",
      R"({"token":"t","token":"t","message":{"direction":"command","payload":{"kind":"close"}}})",
      R"({"token":"t","message":{"direction":"command","direction":"command","payload":{"kind":"close"}}})",
      command_line(R"({"kind":"close","kind":"close"})"),
      command_line(R"({"kind":"resize","cols":1,"cols":1,"rows":2})"),
      command_line(R"({"kind":"close"})", "}}x"),
      command_line(R"({"kind":"close"})", "}}{}"),
      command_line(R"({"kind":"close"})", "}"),
      R"({"token":"t","message":{"direction":"Command","payload":{"kind":"close"}}})",
      R"({"token":"t","message":{"direction":"sideways","payload":{"kind":"close"}}})",
      R"({"token":"t","message":{"direction":"command","payload":[]}})",
      R"({"token":"t","message":"x"})",
      R"({"token":7,"message":{"direction":"command","payload":{"kind":"close"}}})",
      command_line(R"({"kind":"Close"})"),
      command_line(R"({"kind":"ready"})"),  // an event kind under "command"
      command_line(R"({"kind":7})"),
      command_line(R"({})"),
      command_line(R"({"kind":"input"})"),
      command_line(R"({"kind":"input","bytes":"YQ"})"),
      command_line(R"({"kind":"input","bytes":"YW\nJj"})"),
      command_line(R"({"kind":"input","bytes":"_-8="})"),
      command_line(R"({"kind":"input","bytes":"YR=="})"),  // non-zero unused bits
      command_line(R"({"kind":"input","bytes":"YQ= ="})"),
      command_line(R"({"kind":"input","bytes":null})"),
      command_line(R"({"kind":"resize","cols":65536,"rows":1})"),
      command_line(R"({"kind":"resize","cols":-1,"rows":1})"),
      command_line(R"({"kind":"resize","cols":80.0,"rows":1})"),
      command_line(R"({"kind":"resize","cols":8e1,"rows":1})"),
      command_line(R"({"kind":"resize","cols":"80","rows":1})"),
      command_line(R"({"kind":"resize","cols":80})"),
      event_head + R"({"kind":"exit","shell_id":"s","code":2147483648}}})",
      event_head + R"({"kind":"exit","shell_id":"s","code":-2147483649}}})",
      event_head + R"({"kind":"exit","shell_id":"s","code":"1"}}})",
      event_head + R"({"kind":"exit","shell_id":"s","code":1,"code":1}}})",
      event_head + R"({"kind":"exit"}}})",
      event_head + R"({"kind":"started","shell_id":3}}})",
      event_head + R"({"kind":"output","shell_id":"s"}}})",
      event_head + R"({"kind":"attach"}}})",
      command_line(R"({"kind":"close"})", "}}\xC2\xA0x"),
      "\xC2\xA0" + command_line(R"({"kind":"close"})"),  // only JSON white space may lead
      command_line(R"({"kind":"close","x":"\xFF"})"),
  };
  for (const auto& line : cases) {
    // Only the refusal is checked, not its reason, so a new case should differ from an accepted
    // line in a single point.
    EXPECT_FALSE(decode_gui_workspace_terminal_line(line)) << line;
  }
}

}  // namespace
}  // namespace velomink::gui_bridge
