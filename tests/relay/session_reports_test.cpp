// Relay error and terminal-state reports (log line and GUI report), and the diagnostic lines
// of workspace requests, app input and terminal patches.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "protocol/plain_msg.hpp"
#include "relay/pairing/run.hpp"
#include "relay/session/diagnostics.hpp"
#include "relay/session/reports.hpp"

namespace velomink::relay {
namespace {

using gui_bridge::GuiRelayStateKind;
using pairing::relay_error_description;
using protocol::RelayErrorCode;

// Stands in for the log and the GUI: each sink appends to a vector, so the tests can check both
// the text and the number of reports.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::vector<GuiRelayStateKind> states;
  std::optional<std::string> session;

  // The sinks capture this recorder by pointer, so it must outlive them. The session id is read
  // when a report asks for it, so setting it between two reports affects the next one.
  ReportSinks sinks() {
    return ReportSinks{
        .log =
            [this](std::string_view level, std::string_view m) {
              lines.push_back(std::string(level) + " " + std::string(m));
            },
        .gui_session_id = [this] { return session; },
        .publish_error =
            [this](std::string_view code, bool retryable, std::string_view m) {
              // Flattens a report into one string, with R for retryable and a dash otherwise, as
              // in "rate_limited R slow down".
              errors.push_back(std::string(code) + (retryable ? " R " : " - ") + std::string(m));
            },
        .publish_state = [this](GuiRelayStateKind k) { states.push_back(k); },
    };
  }
};

TEST(RelayReports, ErrorFrameIsLoggedAndPublishedWithoutControlCharacters) {
  Recorder r;
  // The newline, the ESC and U+0085 (bytes C2 85) are dropped, with no space put in their place.
  // What followed the ESC, "[31m", is printable and stays, and so does the two-byte C3 A9: the
  // filter goes by characters, not by single bytes above 7F.
  report_gui_relay_error("slow\n down\x1b[31m \xC2\x85ok \xC3\xA9", RelayErrorCode::RateLimited,
                         r.sinks());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0],
            "WARN relay error code=rate_limited retryable=true message=slow down[31m ok \xC3\xA9");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "rate_limited R slow down[31m ok \xC3\xA9");

  // With a session id the log line gains a gui_session field before the code, while the published
  // error has no such field. An error without a code is reported as unknown and not retryable.
  r.session = "gui-7";
  report_gui_relay_error("gone", std::nullopt, r.sinks());
  EXPECT_EQ(r.lines[1],
            "WARN relay error gui_session=gui-7 code=unknown retryable=false message=gone");
  EXPECT_EQ(r.errors[1], "unknown - gone");
}

TEST(RelayReports, CodeNamesAndRetryability) {
  const struct {
    RelayErrorCode code;
    const char* name;
    bool retryable;
  } cases[] = {
      {RelayErrorCode::InvalidRoomId, "invalid_room_id", false},
      {RelayErrorCode::ServerAtCapacity, "server_at_capacity", true},
      {RelayErrorCode::JoinTimeout, "join_timeout", true},
      {RelayErrorCode::JoinNotificationFailed, "join_notification_failed", true},
      {RelayErrorCode::HeartbeatTimeout, "heartbeat_timeout", true},
      {RelayErrorCode::RoomExpired, "room_expired", false},
      {RelayErrorCode::AppSessionTaken, "app_session_taken", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_error_code_info(c.code), (RelayErrorCodeInfo{c.name, c.retryable})) << c.name;
  // The brackets hold the code's name, followed by the word retryable only where that applies;
  // without a code they disappear altogether.
  EXPECT_EQ(relay_error_description("expired", RelayErrorCode::RoomExpired),
            "relay rejected connection (room_expired): expired");
  EXPECT_EQ(relay_error_description("late", RelayErrorCode::JoinTimeout),
            "relay rejected connection (join_timeout retryable): late");
  EXPECT_EQ(relay_error_description("no", std::nullopt), "relay rejected connection: no");
}

TEST(RelayReports, TerminalStatesMapToGuiStates) {
  Recorder r;
  for (const char* s : {"disconnected", "syncing", "live", "weird"})
    report_gui_terminal_state(s, r.sinks());
  // Four states go in and three come out: disconnected becomes wait, live becomes paired, and the
  // unknown one is logged but not published.
  EXPECT_EQ(r.states,
            (std::vector<GuiRelayStateKind>{GuiRelayStateKind::wait, GuiRelayStateKind::syncing,
                                            GuiRelayStateKind::paired}));
  ASSERT_EQ(r.lines.size(), 4u) << "every state is logged, published or not";
  EXPECT_EQ(r.lines[0], "INFO app terminal disconnected");
  EXPECT_EQ(r.lines[3], "INFO app terminal weird");
  r.session = "g";
  report_gui_terminal_state("live", r.sinks());
  EXPECT_EQ(r.lines[4], "INFO app terminal live gui_session=g");
}

// A literal passed here ends at its first NUL, so inputs for these tests cannot contain one.
base::Bytes bytes(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

TEST(Diagnostics, WorkspaceRequestLine) {
  using namespace std::chrono_literals;
  const protocol::WorkspaceRequest read{protocol::WorkspaceRequest::ReadFile{}};
  // Elapsed time is cut to whole milliseconds, not rounded: 1500 ms and 999 us still give 1500.
  EXPECT_EQ(diagnostics::workspace_diagnostic_line(read, 1500ms + 999us, 2048, std::nullopt),
            "workspace_request op=read_file elapsed_ms=1500 response_bytes=2048 error_code=none");
  const protocol::WorkspaceRequest close_all{protocol::WorkspaceRequest::ShellCloseAll{}};
  EXPECT_EQ(diagnostics::workspace_diagnostic_line(
                close_all, 0ns, 0, protocol::WorkspaceErrorCode::PathOutsideProject),
            "workspace_request op=shell_close_all elapsed_ms=0 response_bytes=0 "
            "error_code=path_outside_project");
}

TEST(Diagnostics, InputLineNamesKeysAndShowsBytesOnlyWhenAsked) {
  // The whole input has to match one key. Two arrows in one input, a page key with a modifier and
  // an empty input all count as other.
  const struct {
    const char* input;
    const char* control;
  } keys[] = {{"\x1b[A", "arrow_up"},   {"\x1b[B", "arrow_down"},  {"\x1b[C", "arrow_right"},
              {"\x1b[D", "arrow_left"}, {"\x1b[5~", "page_up"},    {"\x1b[6~", "page_down"},
              {"\x1b[5;2~", "other"},   {"\x1b[A\x1b[A", "other"}, {"", "other"}};
  for (const auto& k : keys)
    EXPECT_EQ(diagnostics::input_control_name(bytes(k.input)), k.control) << k.control;

  using diagnostics::InputPreview;
  // Typed text may be a password, so the hidden form gives its length, 7, but none of its bytes.
  const auto secret = bytes("hunter2");
  EXPECT_EQ(diagnostics::terminal_input_diagnostic_line(
                "codex", "s1", 4, secret, protocol::DedupeOutcome::Duplicate, InputPreview::Hidden),
            "terminal_input_diag kind=codex stream=s1 input_seq=4 decision=Duplicate bytes=7 "
            "control=other raw_preview=hidden");
  // The preview stops after 32 bytes, written as hex pairs with spaces between them ('a' is 61),
  // and " ..." marks the cut. The bytes field still gives the full 40.
  const std::string long_input(40, 'a');
  const auto shown = diagnostics::terminal_input_diagnostic_line(
      "shell", "s", 1, bytes(long_input), protocol::DedupeOutcome::Accept, InputPreview::Shown);
  std::string preview;
  for (int i = 0; i < 32; ++i) preview += i ? " 61" : "61";
  EXPECT_EQ(shown,
            "terminal_input_diag kind=shell stream=s input_seq=1 decision=Accept bytes=40 "
            "control=other raw_preview=" +
                preview + " ...");

  ::unsetenv("VELOMINK_TERMINAL_DEBUG");
  // The variable is cleared first so that a value inherited from the surrounding environment
  // cannot decide this check, and cleared again at the end for the tests that follow.
  EXPECT_EQ(diagnostics::input_preview_from_env(), InputPreview::Hidden);
  ::setenv("VELOMINK_TERMINAL_DEBUG", "", 1);
  EXPECT_EQ(diagnostics::input_preview_from_env(), InputPreview::Shown);
  ::unsetenv("VELOMINK_TERMINAL_DEBUG");
}

TEST(Diagnostics, RawOutputScanCountsCompleteSequencesOnly) {
  // The flags stand for a scroll region (CSI r), a scroll (CSI S or T) and an alternate screen
  // switch, in that order. Mode 47 is found behind another parameter and counts when reset as well
  // as when set. 10490 must not match as 1049, so parameters are compared whole, and the r inside
  // a window title is no CSI sequence.
  const struct {
    const char* raw;
    diagnostics::RawOutputFlags want;
  } cases[] = {
      {"\x1b[1;20r", {true, false, false}},
      {"x\x1b[3Sy\x1b[T", {false, true, false}},
      {"\x1b[?1049h", {false, false, true}},
      {"\x1b[?25;47l", {false, false, true}},
      {"\x1b[?10490h", {false, false, false}},
      {"\x1b[?1049", {false, false, false}},      // unfinished
      {"\x1b[2S\x1b[1;5", {false, true, false}},  // only the complete one counts
      {"\x1b]0;r\x07", {false, false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diagnostics::scan_raw_output(bytes(c.raw)), c.want) << c.raw;
}

TEST(Diagnostics, PatchLine) {
  // Nearly every number differs from the others, so a value printed under the wrong name would
  // show. The line gives the size as columns by rows, 80x24.
  terminal_core::TerminalDebugSnapshot mirror{.core_history = 12,
                                              .vt_scrollback = 30,
                                              .state_seq = 9,
                                              .cols = 80,
                                              .rows = 24,
                                              .frozen = true,
                                              .alt = false};
  protocol::TerminalPatchV2 empty;
  empty.terminal_run_id = "AbC1";
  empty.to_state_seq = 9;
  // The size of the message as it is written, before compression and sealing.
  const auto encoded = protocol::serialize(protocol::PlainMsg{empty});
  ASSERT_TRUE(encoded);
  // Measured from the serialized message instead of written down, so a change of the message
  // format does not break the expected line.
  const std::size_t encoded_size = encoded->size();
  const std::string line =
      diagnostics::terminal_patch_diagnostic_line("codex", bytes("hi"), mirror, empty);
  EXPECT_EQ(
      line,
      "terminal_patch_diag kind=codex bytes=2 patch_plain_bytes=" + std::to_string(encoded_size) +
          " seq=9 ops=0 append_rows=0 replace_rows=0 scroll_region_ops=0 switch_alt=None "
          "attrs=0 core_history=12 vt_scrollback=30 frozen=true alt=false size=80x24 "
          "raw_csi_r=false raw_csi_scroll=false raw_alt=false raw_preview=68 69");

  protocol::TerminalPatchV2 busy = empty;
  using protocol::PatchOp;
  // Seven operations in all. append_rows adds up rows, not operations: 2 + 1 = 3. The two row
  // replacements count singly, and of the two screen switches the last one is reported, hence
  // Some(false).
  busy.ops = {
      PatchOp{PatchOp::AppendScrollback{{protocol::TerminalRow{}, protocol::TerminalRow{}}}},
      PatchOp{PatchOp::ReplaceRow{}},
      PatchOp{PatchOp::ReplaceRow{}},
      PatchOp{PatchOp::ScrollRegion{}},
      PatchOp{PatchOp::SwitchAltScreen{true}},
      PatchOp{PatchOp::AppendScrollback{{protocol::TerminalRow{}}}},
      PatchOp{PatchOp::SwitchAltScreen{false}}};
  busy.attrs.resize(3);
  // The raw_ fields come from these bytes and not from the patch: raw_alt is true for the ?1049h
  // although the patch ends by switching the alternate screen off, and raw_csi_r is true for the
  // 1;9r.
  const std::string busy_line = diagnostics::terminal_patch_diagnostic_line(
      "shell", bytes("\x1b[?1049h\x1b[1;9r"), mirror, busy);
  // The spaces at both ends of the searched text make the outer fields match whole, so attrs=3
  // cannot pass for attrs=30.
  EXPECT_NE(busy_line.find(" ops=7 append_rows=3 replace_rows=2 scroll_region_ops=1 "
                           "switch_alt=Some(false) attrs=3 "),
            std::string::npos)
      << busy_line;
  EXPECT_NE(busy_line.find(" raw_csi_r=true raw_csi_scroll=false raw_alt=true "), std::string::npos)
      << busy_line;
}

}  // namespace
}  // namespace velomink::relay
