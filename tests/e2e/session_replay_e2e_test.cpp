// A relay that records an app's join and its frames and plays them again later, after another
// app took the session over: the program never seals a sequence number twice under one key,
// never opens a recorded frame again, and the app in use re-joining with its own keys still
// resumes where it was.

#include <fstream>
#include <map>
#include <set>

#include "e2e/live_session_support.hpp"
#include "relay/secure/secure_session.hpp"

namespace velomink::e2e {
namespace {

// Until the program has acknowledged input up to `seq` on `stream`.
bool acked(LiveApp& s, std::string_view stream, std::uint64_t seq) {
  return s.until([&](const PlainMsg& m) {
    const auto* ack = m.get_if<protocol::InputAckV2>();
    return ack != nullptr && ack->input_stream_id == stream &&
           ack->highest_contiguous_input_seq >= seq;
  });
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `path` holds at least `text`'s length, then gives what it holds.
std::string file_once_grown(const std::filesystem::path& path, std::string_view text) {
  for (int i = 0; i < 250 && file_text(path).size() < text.size(); ++i)
    std::this_thread::sleep_for(20ms);
  return file_text(path);
}

protocol::InputEventV2 keys_of(std::string stream, std::uint64_t seq, std::string_view text) {
  return protocol::InputEventV2{std::move(stream), seq, bytes_of(text)};
}

TEST(SessionReplayE2e, ARecordedJoinAndItsFramesPlayedAgainAreRefused) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  const auto marker = s.project / "marker";
  s.type("echo ONE >> marker\r");
  ASSERT_TRUE(acked(s, "legacy", 1));
  ASSERT_EQ(file_once_grown(marker, "ONE\n"), "ONE\n");
  const crypto::SessionKeys first_keys = *s.app->keys();

  // A second device takes the session over with keys of its own.
  s.app.emplace(*s.link);
  ASSERT_TRUE(s.app->connect(s.app_url()));
  ASSERT_TRUE(s.app->wait_for_cli());
  const crypto::SessionKeys second_keys = *s.app->keys();
  ASSERT_NE(second_keys, first_keys);
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  protocol::ResumeV2 resume;
  resume.input_stream_id = "second";
  s.send(PlainMsg{resume});
  s.replica = {};
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }));
  s.send(PlainMsg{keys_of("second", 1, "echo TWO >> marker\r")});
  ASSERT_TRUE(acked(s, "second", 1));

  // The relay plays the first app's join and everything it sent again.
  ASSERT_EQ(s.relay.app_joins().size(), 2u);
  const auto recorded = s.relay.app_messages(0);
  ASSERT_GE(recorded.size(), 3u);  // hello, resume, the keystrokes
  s.relay.replay_app_join(0);
  for (const auto& m : recorded) s.relay.send_to_cli(m);
  EXPECT_TRUE(s.log_shows("invalid pairing token proof")) << s.session_log();

  // The session goes on with the second app, and its own join played again is a resume. (Not
  // fatal: what the program sealed is looked at below in any case.)
  s.send(PlainMsg{keys_of("second", 2, "echo THREE >> marker\r")});
  EXPECT_TRUE(acked(s, "second", 2));
  const std::uint64_t opened_before = s.app->last_opened_seq();
  s.relay.replay_app_join(1);
  s.send(PlainMsg{keys_of("second", 3, "echo FOUR >> marker\r")});
  EXPECT_TRUE(acked(s, "second", 3));
  EXPECT_GT(s.app->last_opened_seq(), opened_before);

  // The first app's keystrokes ran once.
  const std::string expected = "ONE\nTWO\nTHREE\nFOUR\n";
  EXPECT_EQ(file_once_grown(marker, expected), expected);

  // Every frame the program sent opens under exactly one of the two key sets, and no sequence
  // number of either came twice.
  const std::map<std::string, crypto::SessionKeys> key_sets{{"first", first_keys},
                                                            {"second", second_keys}};
  std::set<std::pair<std::string, std::uint64_t>> sealed;
  std::size_t data_frames = 0;
  base::Bytes plaintext;
  for (const auto& wire : s.relay.cli_messages()) {
    auto frame = protocol::decode_frame(wire);
    ASSERT_TRUE(frame);
    const auto* data = frame->get_if<protocol::OuterFrame::Data>();
    if (data == nullptr) continue;
    ++data_frames;
    int opened = 0;
    for (const auto& [name, keys] : key_sets) {
      std::optional<PlainMsg> msg;
      if (!relay::secure::open_secure_data(*data, keys, plaintext, msg)) continue;
      ++opened;
      EXPECT_TRUE(sealed.emplace(name, data->seq).second)
          << "sequence " << data->seq << " sealed twice under the " << name << " keys";
    }
    EXPECT_EQ(opened, 1) << "frame " << data->seq;
  }
  EXPECT_GT(data_frames, 10u);

  s.send(PlainMsg{keys_of("second", 4, "exit 0\r")});
  EXPECT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
