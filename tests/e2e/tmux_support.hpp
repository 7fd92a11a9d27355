#pragma once
// A private tmux server for one test: a real terminal emulator in front of the program under
// test. The server has its own socket in a temporary directory, one detached session "vm" of a
// given size whose pane runs a command, and records everything the pane's program writes. The
// server and whatever still runs in its pane are killed when the object goes. TmuxLive is a
// session of the program under test in such a pane, joined by the test app.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/live_session_support.hpp"
#include "e2e/velomink_in_pty.hpp"

namespace velomink::e2e {

// One word for sh -c, whatever it contains.
inline std::string shell_word(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

class Tmux {
 public:
  // `program` and its arguments run in the pane with `env` applied on top of the test's
  // environment (nullopt removes a variable). `options` are tmux commands (each a word list)
  // applied before the program starts, for instance {"set", "-g", "window-style", ...}.
  Tmux(std::vector<std::string> program,
       const std::map<std::string, std::optional<std::string>>& env, int cols, int rows,
       const std::vector<std::vector<std::string>>& options = {}) {
    std::string command =
        "while [ ! -e " + shell_word((dir_ / "go").string()) + " ]; do sleep 0.01; done; exec env";
    for (const auto& [k, v] : env) {  // env takes its -u options before any assignment
      if (!v) command += " -u " + shell_word(k);
    }
    for (const auto& [k, v] : env) {
      if (v) command += " " + shell_word(k + "=" + *v);
    }
    for (const auto& word : program) command += " " + shell_word(word);
    run({"-f", "/dev/null", "new-session", "-d", "-s", "vm", "-x", std::to_string(cols), "-y",
         std::to_string(rows), "sh -c " + shell_word(command)});
    run({"set", "-g", "remain-on-exit", "on"});
    for (const auto& o : options) run(o);
    run({"pipe-pane", "-t", "vm", "cat >> " + shell_word(raw_path().string())});
    pane_pid_ = std::atoi(display("#{pane_pid}").c_str());
    initial_stdin_flags_ = stdin_flags();
    std::ofstream(dir_ / "go") << "\n";
  }
  ~Tmux() {
    run({"kill-server"});
    // Whatever the pane still ran (a test that failed half-way) goes with the server.
    if (pane_pid_ > 0) ::kill(-pane_pid_, SIGKILL);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs one tmux command against this server; what it printed.
  std::string run(const std::vector<std::string>& args) const {
    std::string line = "tmux -S " + shell_word((dir_ / "socket").string());
    for (const auto& a : args) line += " " + shell_word(a);
    line += " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // A format of the pane, such as "#{pane_title}", without its line end.
  std::string display(const std::string& format) const {
    std::string out = run({"display", "-p", "-t", "vm", format});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string pane_title() const { return display("#{pane_title}"); }
  // Keys as tmux names them ("C-g", "Enter") or literal text with `literal`.
  void send_keys(const std::vector<std::string>& keys, bool literal = false) const {
    std::vector<std::string> args = {"send-keys", "-t", "vm"};
    if (literal) args.emplace_back("-l");
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }
  void type_line(const std::string& text) const {
    send_keys({text}, true);
    send_keys({"Enter"});
  }
  // The pane's screen as text, wrapped lines joined.
  std::string screen() const { return run({"capture-pane", "-p", "-J", "-t", "vm"}); }
  // The pane's screen row by row, each with the SGR sequences of its colours and attributes.
  std::string styled_screen() const { return run({"capture-pane", "-p", "-e", "-t", "vm"}); }
  // The rows that left the top of the pane's screen, oldest first, one a line.
  std::string history() const {
    if (display("#{history_size}") == "0") return "";
    return run({"capture-pane", "-p", "-S", "-", "-E", "-1", "-t", "vm"});
  }
  // The cursor's column and row on the pane's screen.
  std::pair<int, int> cursor() const {
    const std::string at = display("#{cursor_x},#{cursor_y}");
    return {std::atoi(at.c_str()), std::atoi(at.c_str() + at.find(',') + 1)};
  }
  // Everything the pane's program has written so far.
  std::string raw() const {
    std::ifstream in(raw_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool screen_shows(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  bool title_shows(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return pane_title().find(text) != std::string::npos; }, limit);
  }
  // The exit status of the pane's program once it has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::optional<int> status;
    eventually(
        [&] {
          const std::string s = display("#{pane_dead} #{pane_dead_status}");
          if (!s.starts_with("1 ")) return false;
          status = std::atoi(s.c_str() + 2);
          return true;
        },
        limit);
    return status;
  }
  [[nodiscard]] pid_t pane_pid() const { return pane_pid_; }
  // The file status flags of the pane program's standard input (the terminal it shares with
  // tmux), now and before the program started.
  [[nodiscard]] std::optional<long> stdin_flags() const {
    std::ifstream info("/proc/" + std::to_string(pane_pid_) + "/fdinfo/0");
    std::string key;
    while (info >> key) {
      if (key != "flags:") continue;
      std::string octal;
      info >> octal;
      return std::stol(octal, nullptr, 8);
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<long> initial_stdin_flags() const { return initial_stdin_flags_; }

 private:
  std::filesystem::path raw_path() const { return dir_ / "raw"; }
  TempDir dir_;
  pid_t pane_pid_ = 0;
  std::optional<long> initial_stdin_flags_;
};

// tmux answers the colour queries with these once they are set as the window's style.
inline const std::vector<std::vector<std::string>> kStyled = {
    {"set", "-g", "window-style", "fg=#c0c0c0,bg=#1e1e1e"}};

// A session of the real binary inside tmux, joined by the test app.
struct TmuxLive {
  TempDir home;
  LiveApp s;
  std::optional<Tmux> tmux;

  // A failed test shows what the program logged and what the pane shows at the end.
  ~TmuxLive() {
    if (!::testing::Test::HasFailure() || !tmux) return;
    std::cerr << "---- session log ----\n"
              << s.session_log() << "---- pane ----\n"
              << tmux->screen() << "---- end ----\n";
  }

  // `args` without the relay and project options, which are added here (before a "--");
  // `launch_through`: what runs the program in the pane (a job shell), if anything.
  void start(std::vector<std::string> args,
             std::map<std::string, std::optional<std::string>> env = {},
             std::vector<std::string> launch_through = {}) {
    args.insert(std::find(args.begin(), args.end(), "--"),
                {"--relay", s.relay.url(), "--project", s.project.path().string()});
    std::vector<std::string> program = std::move(launch_through);
    program.push_back(velomink_program());
    program.insert(program.end(), args.begin(), args.end());
    tmux.emplace(program, with_pane_env(std::move(env)), 100, 30, kStyled);
    ASSERT_NO_FATAL_FAILURE(join());
  }

  // The pane's environment: `env` over a home of the test's own.
  std::map<std::string, std::optional<std::string>> with_pane_env(
      std::map<std::string, std::optional<std::string>> env) const {
    env.merge(std::map<std::string, std::optional<std::string>>{
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"LANG", "C"},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"ENV", std::nullopt},
        {"PS1", "$ "},
        {"TMUX", std::nullopt}});
    return env;
  }

  // Joins the program in the pane as the app, once it shows its pairing link.
  void join() {
    ASSERT_TRUE(eventually([&] {
      const std::string raw = tmux->raw();
      return raw.find("Pairing URL:") != std::string::npos &&
             raw.find("\u2584") != std::string::npos;
    })) << tmux->raw();
    auto link = test_support::parse_link_from_terminal_text(tmux->raw());
    ASSERT_TRUE(link) << link.error().one_line();
    s.app.emplace(*link);
    ASSERT_TRUE(
        s.app->connect(relay::transport::build_ws_url(s.relay.url(), link->room_id, "app")));
    ASSERT_TRUE(s.app->wait_for_cli());
  }

  // hello and a resume from nothing; the snapshot that answers them.
  std::optional<protocol::TerminalSnapshotV2> resume() {
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState,
                          protocol::Capability::SnapshotRecovery,
                          protocol::Capability::ExactlyOnceInput};
    s.send(PlainMsg{hello});
    s.send(PlainMsg{protocol::ResumeV2{}});
    std::optional<protocol::TerminalSnapshotV2> snapshot;
    s.until([&](const PlainMsg& m) {
      if (const auto* snap = m.get_if<protocol::TerminalSnapshotV2>()) snapshot = *snap;
      return snapshot.has_value();
    });
    return snapshot;
  }

  void resize(std::uint16_t cols, std::uint16_t rows) {
    protocol::ResizeEventV2 r;
    r.cols = cols;
    r.rows = rows;
    r.resize_seq = 1;
    s.send(PlainMsg{r});
    ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }));
  }

  // Until the session log shows `n` start-up resize kicks. Each kick signals the
  // child right after its log line.
  bool resize_kicks_logged(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    return eventually(
        [&] {
          const std::string log = s.session_log();
          const std::string_view line = "size: startup resize kick";
          std::size_t count = 0;
          for (auto at = log.find(line); at != std::string::npos;
               at = log.find(line, at + line.size()))
            ++count;
          return count >= n;
        },
        limit);
  }

  // The project directory's name, as the window title shows it.
  std::string project_name() const { return s.project.path().filename().string(); }
};

}  // namespace velomink::e2e
