#include "launcher/terminal_signals.hpp"

#include <unistd.h>

#include <atomic>

#include "pty/job_control.hpp"
#include "pty/raw_mode.hpp"
#include "pty/terminal_modes.hpp"

namespace velomink::tui {

namespace {

// What the handler restores. One guard is armed at a time (the launcher is single-threaded
// around its screens and waits); nested guards keep the outermost saved modes.
termios g_saved{};
volatile std::sig_atomic_t g_have_saved = 0;
volatile std::sig_atomic_t g_full_screen = 0;
std::atomic<int> g_depth{0};

std::atomic<unsigned> g_resumes{0};

constexpr char kLeaveFullScreen[] = "\x1b[?2004l\x1b[?1049l\x1b[?25h";
constexpr char kEnterFullScreen[] = "\x1b[?1049h\x1b[?2004h";

template <std::size_t N>
void write_sequence(const char (&sequence)[N]) {
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, sequence, N - 1);
}

extern "C" void launcher_give_terminal_back_and_stop(int) {
  // Only async-signal-safe calls here. The modes in force now (raw on the screens) are what
  // comes back after the stop.
  termios taken{};
  const bool have_taken = ::tcgetattr(STDIN_FILENO, &taken) == 0;
  if (g_full_screen != 0) write_sequence(kLeaveFullScreen);
  if (g_have_saved != 0) pty::restore_terminal_modes(STDIN_FILENO, g_saved);
  pty::stop_until_continued(launcher_give_terminal_back_and_stop);
  if (have_taken) pty::restore_terminal_modes(STDIN_FILENO, taken);
  if (g_full_screen != 0) write_sequence(kEnterFullScreen);
  g_resumes.fetch_add(1);
}

extern "C" void restore_terminal_and_reraise(int signal) {
  // Only async-signal-safe calls here.
  if (g_have_saved != 0) pty::restore_terminal_modes(STDIN_FILENO, g_saved);
  if (g_full_screen != 0) [[maybe_unused]]
    auto n = ::write(STDOUT_FILENO, kLeaveFullScreen, sizeof kLeaveFullScreen - 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered with the default action once this handler returns
}

}  // namespace

TerminalSignalGuard::TerminalSignalGuard(Screen screen, Signals signals) {
  if (g_depth.fetch_add(1) != 0) return;
  g_have_saved = 0;
  if (auto modes = pty::terminal_modes_of(STDIN_FILENO)) {
    g_saved = *modes;
    g_have_saved = 1;
  }
  g_full_screen = screen == Screen::FullScreen ? 1 : 0;
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_reraise;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigint_ = signals == Signals::SigintAndSigterm;
  if (sigint_) ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  // A closed terminal window hangs the launcher up: the terminal is given back as for SIGTERM.
  ::sigaction(SIGHUP, &action, &previous_hup_);
  pty::install_stop_handler(launcher_give_terminal_back_and_stop, &previous_tstp_);
  installed_ = true;
}

TerminalSignalGuard::~TerminalSignalGuard() {
  if (installed_) {
    if (sigint_) ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGHUP, &previous_hup_, nullptr);
    ::sigaction(SIGTSTP, &previous_tstp_, nullptr);
    g_have_saved = 0;
  }
  g_depth.fetch_sub(1);
}

unsigned terminal_resumes() {
  return g_resumes.load();
}

}  // namespace velomink::tui
