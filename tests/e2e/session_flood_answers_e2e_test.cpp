// Workspace answers do not wait for the terminal to go quiet: while the child floods its terminal
// without end (`yes`), the app asks for a directory listing and a preview of a file just below
// 512 KiB, and both reach it while the flood still runs, behind a few terminal batches only,
// with the flood's patches still coming after them. Only then is the flood stopped, so the order
// of what the app receives is the verdict; the time limits only bound a hang.

#include <fmt/format.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e::flood_answers {
namespace {

using protocol::WorkspaceRequest;

// What the program shows on its own terminal is taken as it comes and dropped: a flood would
// otherwise pile up in the test's memory.
class DropLocalOutput {
 public:
  explicit DropLocalOutput(LiveApp& s)
      : s_(s), thread_([this] {
          while (!stop_) {
            s_.cli->take_output();
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~DropLocalOutput() {
    stop_ = true;
    thread_.join();
  }

 private:
  LiveApp& s_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Three terminal batches (the one under way, then one before each answer) of the patches a
// batch of the flood makes (3 to 7 seen), with room to spare.
constexpr int kMostPatchesAhead = 40;

bool screen_is_flooded(const LiveApp& s) {
  int rows = 0;
  for (const auto& row : s.replica.screen)
    if (terminal_core::test::row_text(row) == "y") ++rows;
  return rows >= 10;
}

template <class Operation>
void ask(LiveApp& s, std::string id, Operation operation) {
  protocol::WorkspaceRequestEnvelope r;
  r.request_id = std::move(id);
  r.project_id = s.project_id;
  r.deadline_unix_ms = now_unix_ms() + 300'000;
  r.operation.value = std::move(operation);
  s.send(PlainMsg{std::move(r)});
}

TEST(SessionFloodAnswersE2e, LongAListingAndAPreviewAreAnsweredWhileTheTerminalFloods) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  std::optional<DropLocalOutput> dropped;
  dropped.emplace(s);
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  {
    std::ofstream text(s.project / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 511 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }
  s.type("yes\r");
  ASSERT_TRUE(s.until([&](const PlainMsg&) { return screen_is_flooded(s); }, 1'000'000, 60s))
      << "the flood never reached the app:\n"
      << s.screen();

  ask(s, "list", WorkspaceRequest::ListDirectory{"", 0, 50});
  ask(s, "preview", WorkspaceRequest::ReadFile{"big.txt", 524'288});
  std::optional<protocol::WorkspaceResponseEnvelope> listing, preview;
  int patches_before_answers = 0;
  const bool answered = s.until(
      [&](const PlainMsg& m) {
        if (m.kind() == K::TerminalPatchV2) ++patches_before_answers;
        if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>()) {
          if (r->request_id == "list") listing = *r;
          if (r->request_id == "preview") preview = *r;
        }
        return listing && preview;
      },
      1'000'000, 120s);
  ASSERT_TRUE(answered) << "listing " << listing.has_value() << ", preview " << preview.has_value()
                        << " after " << patches_before_answers << " terminal patches";
  // Each answer waits for at most one terminal batch (up to 256 KiB of the child's output, which
  // reaches the app as a handful of patches), after the batch under way when it was asked: a
  // few dozen patches at most, where an answer that waits for the terminal to go quiet comes
  // behind hundreds.
  EXPECT_LE(patches_before_answers, kMostPatchesAhead)
      << "the answers waited behind the flood's output";
  const auto* ok = std::get_if<protocol::WorkspaceResponse>(&listing->result.value);
  EXPECT_TRUE(ok && std::holds_alternative<protocol::DirectoryPage>(ok->value))
      << "the listing failed";
  ok = std::get_if<protocol::WorkspaceResponse>(&preview->result.value);
  const auto* file = ok ? std::get_if<protocol::FilePreview>(&ok->value) : nullptr;
  const auto* text = file ? std::get_if<protocol::FilePreview::Text>(&file->value) : nullptr;
  ASSERT_NE(text, nullptr) << "the preview failed";
  EXPECT_GT(text->content.size(), 500'000u);

  // The flood still runs: its patches keep coming after the answers.
  int patches_after = 0;
  EXPECT_TRUE(s.until(
      [&](const PlainMsg& m) { return m.kind() == K::TerminalPatchV2 && ++patches_after >= 3; },
      1'000'000, 60s))
      << "the flood's output stopped reaching the app";
  std::cout << "[ flood    ] both answers after " << patches_before_answers
            << " terminal patches\n";

  s.type("\x03");
  s.type("echo flood-$((6*7))\r");
  EXPECT_TRUE(s.screen_shows("flood-42", 1'000'000, 120s)) << s.screen();
  s.type("exit\r");
  dropped.reset();
  const auto st = s.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e::flood_answers
