/*
 * Moves a shell's output from its reader thread to whoever drains it, with a bounded queue between
 * them. send() blocks while the queue is full, and take_all() makes room and wakes it. A closed
 * channel takes no more chunks, even when it has room.
 */
#include "workspace/shell/shell.hpp"

namespace velomink::workspace {

bool OutputChannel::send(base::Bytes chunk) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(chunk));
  return true;
}

std::vector<base::Bytes> OutputChannel::take_all() {
  std::vector<base::Bytes> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(queue_.size());
    for (auto& c : queue_) out.push_back(std::move(c));
    queue_.clear();
  }
  room_.notify_all();
  return out;
}

void OutputChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  room_.notify_all();
}

Shell::Shell(protocol::ShellDescriptor descriptor, pty::PtyMaster master_side,
             pty::PtyWriter writer_side, pty::Child child_process, base::StopPipe stop_input)
    : id(descriptor.shell_id),
      pid(child_process.process_id()),
      writer(std::move(writer_side)),
      input_stop(std::move(stop_input)),
      master(std::move(master_side)),
      child(std::move(child_process)) {
  shared->state = std::move(descriptor);
}

Shell::~Shell() {
  // Closing comes first: a reader blocked in send() waits on room_ and would never finish for the
  // join below.
  shared->output.close();
  reader.stop_and_join();
}

protocol::ShellDescriptor Shell::descriptor() const {
  std::lock_guard lock(shared->state_mutex);
  return shared->state;
}

}  // namespace velomink::workspace
