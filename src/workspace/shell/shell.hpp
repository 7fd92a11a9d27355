#pragma once
// One workspace shell: its pseudo-terminal, its process and the reader thread that moves the
// shell's output into a bounded queue for the drain.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/workspace/response_records.hpp"
#include "pty/pty.hpp"
#include "pty/thread.hpp"

namespace velomink::workspace {

// Output chunks between the reader thread and the drain. The sender waits while the queue is
// full, so a shell nobody drains blocks on its own full terminal and nothing is lost; close()
// releases a waiting sender for good.
class OutputChannel {
 public:
  explicit OutputChannel(std::size_t capacity) : capacity_(capacity) {}
  // False once the channel is closed (the chunk is dropped).
  bool send(base::Bytes chunk);
  // Every queued chunk, without waiting.
  std::vector<base::Bytes> take_all();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<base::Bytes> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// What the reader thread shares with the shell.
struct ShellShared {
  static constexpr std::size_t kChannelCapacity = 64;
  static constexpr std::size_t kReadSize = 32'768;

  std::mutex state_mutex;
  protocol::ShellDescriptor state;
  OutputChannel output{kChannelCapacity};
};

struct Shell {
  Shell(protocol::ShellDescriptor descriptor, pty::PtyMaster master, pty::PtyWriter writer,
        pty::Child child, base::StopPipe input_stop);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Ends the reader thread; a process still running is killed with its group and reaped.
  ~Shell();

  [[nodiscard]] protocol::ShellDescriptor descriptor() const;
  [[nodiscard]] std::uint32_t process_id() const { return pid; }

  std::string id;
  std::uint32_t pid = 0;
  std::shared_ptr<ShellShared> shared = std::make_shared<ShellShared>();
  std::mutex writer_mutex;
  pty::PtyWriter writer;
  // Fired when the shell is being closed: a write waiting for the shell to read its input
  // gives up, and so does every later one.
  base::StopPipe input_stop;
  std::mutex master_mutex;
  pty::PtyMaster master;
  std::mutex child_mutex;
  std::optional<pty::Child> child;  // empty once reaped
  std::atomic<bool> start_reported{false};
  std::atomic<bool> exit_reported{false};
  pty::StoppableThread reader;
};

}  // namespace velomink::workspace
