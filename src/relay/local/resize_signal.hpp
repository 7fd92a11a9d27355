#pragma once
// SIGWINCH for plain threads: while a WindowSizeSignal exists, every SIGWINCH the process gets
// makes its descriptor readable, so a thread can wait for a window-size change beside its stop
// pipe. One exists at a time; the previous disposition of SIGWINCH is put back when it goes.

#include <memory>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::relay::local {

class WindowSizeSignal {
 public:
  // Fails when another one exists or the handler cannot be installed.
  static base::Result<std::unique_ptr<WindowSizeSignal>> install();
  ~WindowSizeSignal();
  WindowSizeSignal(const WindowSizeSignal&) = delete;
  WindowSizeSignal& operator=(const WindowSizeSignal&) = delete;

  // Readable once a SIGWINCH came since the last wait.
  [[nodiscard]] int fd() const { return read_.get(); }
  // Waits for the next change (signals that came meanwhile count as one); false when stopped
  // or the wait failed.
  bool wait(const base::StopPipe& stop);

 private:
  WindowSizeSignal() = default;
  base::UniqueFd read_;
  base::UniqueFd write_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace velomink::relay::local
