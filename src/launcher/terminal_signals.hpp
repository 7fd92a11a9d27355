#pragma once
// While the launcher holds the terminal (raw mode, and on the screens the alternate screen and
// bracketed paste), SIGINT, SIGTERM and SIGHUP must not leave it that way: the handler puts back
// the terminal modes saved when the guard was made, leaves the full-screen modes, and then lets the
// signal end the process as it would have (same signal, default action).
//
// A job-control stop (SIGTSTP: from outside, or Ctrl-Z while the terminal is not raw) gives the
// terminal back the same way before the process stops, and on SIGCONT takes it again: the
// modes it had at the stop, and the full-screen modes. What was on the screen is then unknown,
// so the screens draw it whole (terminal_resumes()).

#include <termios.h>

#include <csignal>

namespace velomink::tui {

class TerminalSignalGuard {
 public:
  // FullScreen: also bracketed paste off, the normal screen and the cursor shown.
  enum class Screen { Normal, FullScreen };
  // SigtermOnly where SIGINT already has a meaning of its own (the pairing wait's interrupt).
  enum class Signals { SigtermOnly, SigintAndSigterm };
  TerminalSignalGuard(Screen screen, Signals signals);
  ~TerminalSignalGuard();
  TerminalSignalGuard(const TerminalSignalGuard&) = delete;
  TerminalSignalGuard& operator=(const TerminalSignalGuard&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
  struct sigaction previous_tstp_ {};
  bool installed_ = false;
  bool sigint_ = false;
};

// How many times the process has been continued after a stop that gave the terminal back;
// a change means the screen must be drawn whole.
unsigned terminal_resumes();

}  // namespace velomink::tui
