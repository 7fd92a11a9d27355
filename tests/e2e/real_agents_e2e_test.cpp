// The agents users run most, as installed from npm, under velomink: every way a session ends
// gives the local terminal back as the session found it (cooked, none of the agent's modes left
// on, its title gone), exits with the status the end decided, leaves nothing of the agent
// running and, in a relay session, tells the app; a job-control stop gives the shell a plain
// terminal and `fg` gives the agent its modes and its whole screen back.
//
// The agents are not part of the build. VELOMINK_REAL_AGENTS names the directory holding their
// programs (an npm prefix's node_modules/.bin with claude, codex, gemini and opencode); without
// it these tests are skipped. They need no account: each agent is started with a home of its
// own and waits at its first screen (a prompt, a sign-in or a trust question), which switches
// on the modes it works with.

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e/live_session_support.hpp"
#include "vt/parser.hpp"

namespace velomink::e2e::real_agents {
namespace {

namespace fs = std::filesystem;

// The modes a terminal is in after a stream of output, for those a program can leave on: DEC
// private modes, the keypad, extended keyboard flags, modifyOtherKeys, the cursor's shape and
// colour. The title is kept too.
class TerminalModes final : public vt::Listener {
 public:
  void feed(std::string_view bytes) { parser_.feed(base::as_bytes(bytes), *this); }

  // Every mode that is not at the terminal's default, by the sequence that set it.
  [[nodiscard]] std::set<std::string> left_on() const {
    std::set<std::string> on;
    for (const auto& [mode, set] : state_.dec) {
      // Autowrap and a shown cursor are the defaults; synchronized output and grapheme
      // clustering only change how the next output is drawn, never what the user's keys send.
      const bool default_on = mode == 7 || mode == 25;
      if (mode == 2026 || mode == 2027) continue;
      if (set != default_on) on.insert("CSI ?" + std::to_string(mode) + (set ? "h" : "l"));
    }
    if (state_.keypad) on.insert("ESC =");
    if (!state_.kitty.empty() && state_.kitty.back() != 0)
      on.insert("CSI >" + std::to_string(state_.kitty.back()) + "u");
    if (state_.modify_other_keys != 0)
      on.insert("CSI >4;" + std::to_string(state_.modify_other_keys) + "m");
    if (state_.cursor_shape != 0) on.insert("CSI " + std::to_string(state_.cursor_shape) + " q");
    if (state_.cursor_colour) on.insert("OSC 12");
    return on;
  }
  [[nodiscard]] const std::string& title() const { return state_.title; }

  void csi_dispatch(const vt::Params& p, vt::Intermediates inter, std::uint8_t final) override {
    const int marker = inter.empty() ? 0 : inter[0];
    if (marker == '?' && (final == 'h' || final == 'l')) {
      for (std::size_t g = 0; g < p.size(); ++g) state_.dec[p.first(g)] = final == 'h';
    } else if (marker == '>' && final == 'u') {
      state_.kitty.push_back(p.first(0));
    } else if (marker == '<' && final == 'u') {
      for (int n = std::max<int>(1, p.first(0)); n > 0 && !state_.kitty.empty(); --n)
        state_.kitty.pop_back();
    } else if (marker == '=' && final == 'u') {
      if (state_.kitty.empty()) state_.kitty.push_back(0);
      const std::uint16_t flags = p.first(0);
      const std::uint16_t how = p.size() > 1 ? p.first(1) : 1;
      state_.kitty.back() = how == 1   ? flags
                            : how == 2 ? static_cast<std::uint16_t>(state_.kitty.back() | flags)
                                       : static_cast<std::uint16_t>(state_.kitty.back() & ~flags);
    } else if (marker == '>' && final == 'm' && p.first(0) == 4) {
      state_.modify_other_keys = p.size() > 1 ? p.first(1) : 0;
    } else if (marker == ' ' && final == 'q') {
      state_.cursor_shape = p.first(0);
    } else if (marker == '!' && final == 'p') {
      state_ = State{};  // a soft reset
    }
  }
  void esc_dispatch(vt::Intermediates inter, std::uint8_t final) override {
    if (!inter.empty()) return;
    if (final == '=') state_.keypad = true;
    if (final == '>') state_.keypad = false;
  }
  void osc_dispatch(const vt::OscFields& f) override {
    if (f.size() == 0) return;
    if ((f[0] == "0" || f[0] == "2") && f.size() > 1) state_.title = std::string(f[1]);
    if (f[0] == "12" && f.size() > 1 && f[1] != "?") state_.cursor_colour = true;
    if (f[0] == "112") state_.cursor_colour = false;
  }

 private:
  struct State {
    std::map<int, bool> dec;
    bool keypad = false;
    std::vector<std::uint16_t> kitty;  // the stack of extended keyboard flags
    int modify_other_keys = 0;
    int cursor_shape = 0;
    bool cursor_colour = false;
    std::string title;
  };
  vt::Parser parser_;
  State state_;
};

struct ModesAfter {
  std::set<std::string> left_on;
  std::string title;
};

ModesAfter modes_after(std::string_view output) {
  TerminalModes m;
  m.feed(output);
  return {m.left_on(), m.title()};
}

std::string listed(const std::set<std::string>& s) {
  std::string out;
  for (const auto& e : s) out += (out.empty() ? "" : ", ") + e;
  return out.empty() ? "none" : out;
}

struct Agent {
  const char* name;
  const char* ready;  // what its first screen shows once it waits for the user
};

const Agent kAgents[] = {
    {"claude", "for shortcuts"},
    {"codex", "Welcome to Codex"},
    {"gemini", "trust"},
    {"opencode", "commands"},
};

const char* agents_dir() {
  const char* dir = std::getenv("VELOMINK_REAL_AGENTS");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// A made-up key that claude accepts without asking, so that it starts at its prompt (it cannot
// reach its service from here, and needs not to).
constexpr std::string_view kClaudeKey = "sk-ant-api03-velomink-test-0123456789abcdef";

// What each agent needs to start at its first screen, with its own home.
std::map<std::string, std::optional<std::string>> agent_env(const Agent& agent, const TempDir& home,
                                                            const fs::path& project) {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::optional<std::string>> env{
      {"PATH", std::string(agents_dir()) + ":" + (path ? path : "/usr/bin:/bin")},
      {"HOME", home.path().string()},
      {"LANG", "C.UTF-8"},
      {"TERM", "xterm-256color"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"NO_UPDATE_NOTIFIER", "1"}};
  const std::string name = agent.name;
  if (name == "claude") {
    env["ANTHROPIC_API_KEY"] = std::string(kClaudeKey);
    const std::string key_tail(kClaudeKey.substr(kClaudeKey.size() - 20));
    std::ofstream(home / ".claude.json")
        << "{\"hasCompletedOnboarding\":true,\"theme\":\"dark\",\"customApiKeyResponses\":"
        << "{\"approved\":[\"" << key_tail << "\"],\"rejected\":[]},\"projects\":{\""
        << fs::canonical(project).string()
        << "\":{\"hasTrustDialogAccepted\":true,\"hasCompletedProjectOnboarding\":true}}}";
  } else if (name == "codex") {
    fs::create_directories(home / ".codex");
    env["CODEX_HOME"] = (home / ".codex").string();
  }
  return env;
}

// The answers of a modern terminal to what agents ask before they choose their modes.
const std::vector<std::pair<std::string, std::string>> kTerminalAnswers = {
    {"\x1b[>0q", "\x1bP>|kitty(0.40.1)\x1b\\"},
    {"\x1b[>q", "\x1bP>|kitty(0.40.1)\x1b\\"},
    {"\x1b[?u", "\x1b[?0u"},
    {"\x1b[c", "\x1b[?62;22c"},
    {"\x1b]10;?\x07", "\x1b]10;rgb:dddd/dddd/dddd\x07"},
    {"\x1b]11;?\x07", "\x1b]11;rgb:1111/1111/1111\x07"},
    {"\x1b]10;?\x1b\\", "\x1b]10;rgb:dddd/dddd/dddd\x1b\\"},
    {"\x1b]11;?\x1b\\", "\x1b]11;rgb:1111/1111/1111\x1b\\"},
};

enum class Where { Relay, LocalOnly };
enum class End { CtrlC, Sigterm, Sighup, WindowClosed, AgentKilled };

bool cooked(const termios& t) {
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
}
bool raw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The direct children of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(file_text(task.path() / "children"));
    for (pid_t c = 0; children >> c;) out.push_back(c);
  }
  return out;
}

bool group_gone(pid_t group) {
  return ::kill(-group, 0) == -1 && errno == ESRCH;
}

// One agent under velomink, in either mode, on a terminal of 30 rows and 100 columns.
struct AgentRun {
  AgentRun(const Agent& a, Where w) : agent(a), where(w) {}
  const Agent& agent;
  Where where;
  TempDir home;
  TempDir project;
  std::optional<VelominkInPty> local;
  LiveApp relay;
  pid_t velomink = -1;
  termios before{};

  void start(std::vector<std::string> launch_through = {}) {
    auto env =
        agent_env(agent, home, where == Where::Relay ? relay.project.path() : project.path());
    if (where == Where::LocalOnly) {
      local.emplace(std::vector<std::string>{agent.name, "--project", project.path().string()}, env,
                    pty::WinSize{30, 100, 0, 0}, std::nullopt, launch_through);
      for (const auto& [query, reply] : kTerminalAnswers) local->answer(query, reply);
      before = local->initial_modes();
    } else {
      relay.answers = kTerminalAnswers;
      relay.launch_through = std::move(launch_through);
      ASSERT_NO_FATAL_FAILURE(relay.start_target({agent.name}, env));
      before = relay.before;
      ASSERT_NO_FATAL_FAILURE(relay.hello_and_resume());
    }
    velomink = local ? local->pid() : relay.cli->pid();
  }
  std::string output() {
    if (!local) return relay.local_output();
    local->wait_for("\x01\x02never", 20ms);
    return local->output();
  }
  bool shows(std::string_view text, std::size_t from, std::chrono::milliseconds limit) {
    return eventually(
        [&] { return drawn_screen(output().substr(from)).find(text) != std::string::npos; }, limit);
  }
  void type(std::string_view keys) {
    if (local)
      local->type(keys);
    else
      relay.type_locally(keys);
  }
  termios modes() const { return local ? local->modes() : relay.cli->modes(); }
  std::optional<pty::ExitStatus> wait_exit() {
    return local ? local->wait_exit(30s) : relay.wait_exit();
  }
  // The agent: the child of `parent` (velomink) whose command line names it.
  pid_t agent_pid(pid_t parent) const {
    for (const pid_t c : children_of(parent))
      if (file_text("/proc/" + std::to_string(c) + "/cmdline").find(agent.name) !=
          std::string::npos)
        return c;
    return -1;
  }
};

struct Case {
  const Agent* agent;
  Where where;
  End end;
};

std::string end_name(End e) {
  switch (e) {
    case End::CtrlC:
      return "CtrlC";
    case End::Sigterm:
      return "Sigterm";
    case End::Sighup:
      return "Sighup";
    case End::WindowClosed:
      return "WindowClosed";
    case End::AgentKilled:
      return "AgentKilled";
  }
  return "";
}

std::string where_name(Where w) {
  return w == Where::Relay ? "Relay" : "LocalOnly";
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.agent->name << ' ' << where_name(c.where) << ' ' << end_name(c.end);
}

class RealAgentEndE2e : public ::testing::TestWithParam<Case> {};

TEST_P(RealAgentEndE2e, GivesTheTerminalBackWholeAndEndsAsTheEndDecided) {
  if (agents_dir() == nullptr) GTEST_SKIP() << "VELOMINK_REAL_AGENTS is not set";
  const Case c = GetParam();
  AgentRun run(*c.agent, c.where);
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_TRUE(run.shows(c.agent->ready, 0, 60s)) << drawn_screen(run.output());
  std::this_thread::sleep_for(1s);  // what the first screen switches on after it is drawn
  const pid_t agent = run.agent_pid(run.velomink);
  ASSERT_GT(agent, 0);
  const std::set<std::string> agent_modes = modes_after(run.output()).left_on;
  ASSERT_FALSE(agent_modes.empty()) << "the agent switched on nothing to check";

  int expected = 0;
  switch (c.end) {
    case End::CtrlC:
      // The rule's presses (one for claude, two within 0.9 s for the others), then one more
      // press as users make it, once the session is ending.
      run.type("\x03");
      if (std::string_view(c.agent->name) != "claude") {
        std::this_thread::sleep_for(200ms);
        run.type("\x03");
      }
      std::this_thread::sleep_for(300ms);
      run.type("\x03");
      break;
    case End::Sigterm:
      ASSERT_EQ(::kill(run.velomink, SIGTERM), 0);
      expected = 128 + SIGTERM;
      break;
    case End::Sighup:
      ASSERT_EQ(::kill(run.velomink, SIGHUP), 0);
      expected = 128 + SIGHUP;
      break;
    case End::WindowClosed:
      // A closing window: the shell passes its hang-up on, then the kernel's comes.
      ASSERT_EQ(::kill(run.velomink, SIGHUP), 0);
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::kill(run.velomink, SIGHUP), 0);
      expected = 128 + SIGHUP;
      break;
    case End::AgentKilled:
      ASSERT_EQ(::kill(agent, SIGKILL), 0);
      break;
  }
  if (c.where == Where::Relay) {
    EXPECT_TRUE(
        run.relay.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }, 100000, 30s))
        << "the app was not told of the end";
  }
  const auto st = run.wait_exit();
  ASSERT_TRUE(st) << drawn_screen(run.output());
  EXPECT_EQ(st->signal, std::nullopt) << *st->signal;
  EXPECT_EQ(st->code, expected);
  EXPECT_TRUE(cooked(run.modes())) << "the terminal was left raw";
  const ModesAfter after = modes_after(run.output());
  EXPECT_EQ(listed(after.left_on), "none")
      << "left on; the agent had switched on: " << listed(agent_modes);
  // The agent had no chance to put its title back unless it ended by itself.
  if (c.where == Where::Relay || c.end != End::AgentKilled) {
    EXPECT_EQ(after.title, "velomink");
  }
  EXPECT_TRUE(eventually([&] { return group_gone(agent); }, 5s))
      << "the agent's processes outlived the session";
}

std::vector<Case> end_cases() {
  std::vector<Case> out;
  for (const Agent& a : kAgents)
    for (const Where w : {Where::Relay, Where::LocalOnly})
      for (const End e :
           {End::CtrlC, End::Sigterm, End::Sighup, End::WindowClosed, End::AgentKilled})
        out.push_back(Case{&a, w, e});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentEndE2e, ::testing::ValuesIn(end_cases()),
                         [](const auto& c) {
                           return std::string(c.param.agent->name) + "_" +
                                  where_name(c.param.where) + "_" + end_name(c.param.end);
                         });

struct StopCase {
  const Agent* agent;
  Where where;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.agent->name << ' ' << where_name(c.where);
}

class RealAgentStopE2e : public ::testing::TestWithParam<StopCase> {};

// The job's process id, from the job shell's first line.
TEST_P(RealAgentStopE2e, StoppedSessionGivesTheShellAPlainTerminalAndFgGivesTheAgentItsScreen) {
  if (agents_dir() == nullptr) GTEST_SKIP() << "VELOMINK_REAL_AGENTS is not set";
  const StopCase c = GetParam();
  AgentRun run(*c.agent, c.where);
  ASSERT_NO_FATAL_FAILURE(run.start({VELOMINK_JOB_SHELL}));
  ASSERT_TRUE(run.shows(c.agent->ready, 0, 60s)) << drawn_screen(run.output());
  std::this_thread::sleep_for(1s);
  const pid_t session = job_of(run.output());
  ASSERT_GT(session, 0);
  const std::string ready = run.output();
  const std::set<std::string> agent_modes = modes_after(ready).left_on;
  ASSERT_FALSE(agent_modes.empty()) << "the agent switched on nothing to check";
  const std::string agent_screen = drawn_screen(ready);

  ASSERT_EQ(::kill(session, SIGTSTP), 0);
  ASSERT_TRUE(eventually(
      [&] { return run.output().find("STOPPED\n", ready.size()) != std::string::npos; }, 10s))
      << run.output().substr(ready.size());
  const std::string at_stop = run.output();
  const std::size_t stopped = at_stop.find("STOPPED\n", ready.size());
  EXPECT_EQ(listed(modes_after(at_stop.substr(0, stopped)).left_on), "none")
      << "left on for the shell; the agent had switched on: " << listed(agent_modes);
  EXPECT_TRUE(cooked(run.modes()));

  // The user types at the shell meanwhile; its lines must not stay over the agent's screen.
  run.type("typed-meanwhile\r");
  ASSERT_TRUE(eventually(
      [&] { return run.output().find("CONTINUED\n", stopped) != std::string::npos; }, 10s))
      << run.output().substr(stopped);
  EXPECT_TRUE(eventually([&] { return raw(run.modes()); }, 5s)) << "raw mode did not come back";
  EXPECT_TRUE(eventually([&] { return modes_after(run.output()).left_on == agent_modes; }, 5s))
      << "after fg: " << listed(modes_after(run.output()).left_on)
      << "; before the stop: " << listed(agent_modes);
  std::string screen;
  EXPECT_TRUE(eventually(
      [&] {
        screen = drawn_screen(run.output());
        return screen.find(c.agent->ready) != std::string::npos &&
               screen.find("typed-meanwhile") == std::string::npos &&
               screen.find("STOPPED") == std::string::npos;
      },
      10s))
      << "the agent's screen was not put back whole\n"
      << screen << "\nbefore the stop:\n"
      << agent_screen
      << "\nafter the stop: " << ::testing::PrintToString(run.output().substr(stopped));

  ASSERT_EQ(::kill(session, SIGTERM), 0);
  EXPECT_TRUE(run.wait_exit());
}

std::vector<StopCase> stop_cases() {
  std::vector<StopCase> out;
  for (const Agent& a : kAgents)
    for (const Where w : {Where::Relay, Where::LocalOnly}) out.push_back(StopCase{&a, w});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAgentStopE2e, ::testing::ValuesIn(stop_cases()),
                         [](const auto& c) {
                           return std::string(c.param.agent->name) + "_" +
                                  where_name(c.param.where);
                         });

}  // namespace
}  // namespace velomink::e2e::real_agents
