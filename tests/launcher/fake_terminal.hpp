#pragma once
// A scripted terminal: input chunks handed out one per poll, everything written recorded in
// order with the mode switches, and any operation made to fail on its n-th call.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "launcher/tui/terminal.hpp"

namespace velomink::tui::testing {

class FakeTerminal : public TerminalIo {
 public:
  std::deque<std::string> input;  // one chunk per successful poll
  TerminalSize term_size{80, 24};
  std::string log;  // writes, with "<raw>", "</raw>" and "<flush>" marks
  bool raw = false;
  std::map<std::string, int> fail_on;  // operation name -> which call fails (1-based)
  std::map<std::string, int> calls;
  int empty_polls = 0;
  // Fails every poll once the script has run out, so a loop that would wait forever ends.
  int max_empty_polls = 1000;

  base::Status enable_raw_mode() override {
    if (failing("raw")) return base::fail("raw refused");
    raw = true;
    log += "<raw>";
    return {};
  }
  base::Status disable_raw_mode() override {
    if (failing("unraw")) return base::fail("unraw refused");
    raw = false;
    log += "</raw>";
    return {};
  }
  base::Status write(std::string_view bytes) override {
    if (failing("write")) return base::fail("write refused");
    log += bytes;
    return {};
  }
  base::Status flush() override {
    if (failing("flush")) return base::fail("flush refused");
    log += "<flush>";
    return {};
  }
  base::Result<TerminalSize> size() override {
    if (failing("size")) return base::fail("no size");
    return term_size;
  }
  base::Result<bool> poll_input(std::chrono::milliseconds) override {
    if (failing("poll")) return base::fail("poll refused");
    if (input.empty() && ++empty_polls > max_empty_polls) return base::fail("script ended");
    return !input.empty();
  }
  base::Result<std::string> read_input() override {
    if (failing("read")) return base::fail("read refused");
    std::string chunk = std::move(input.front());
    input.pop_front();
    return chunk;
  }

 private:
  bool failing(const std::string& op) {
    const int n = ++calls[op];
    auto it = fail_on.find(op);
    return it != fail_on.end() && it->second == n;
  }
};

}  // namespace velomink::tui::testing
