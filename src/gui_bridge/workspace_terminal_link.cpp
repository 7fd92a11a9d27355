/*
 * Keeps a terminal link to the host alive from background threads. One writer thread connects,
 * announces itself with a ready event, then sends queued events or heartbeats; when a connection
 * fails it carries the unacknowledged events over to the next. Each connection gets a reader
 * thread on a duplicated handle, which queues commands and calls the notifier. The event and
 * command queues have a mutex each, so publishers and takers do not wait on the network. The
 * functions at the end share one link per process, created on first use when an endpoint is
 * configured.
 */
#include "gui_bridge/workspace_terminal_link.hpp"

#include <pthread.h>

#include <fcntl.h>

#include <array>
#include <iterator>
#include <system_error>

#include "base/utf8.hpp"
#include "gui_bridge/env.hpp"

namespace velomink::gui_bridge {

// The thread starts in the body, after the members it uses have been constructed. If it cannot
// start, std::system_error reaches the caller.
WorkspaceTerminalLink::WorkspaceTerminalLink(SocketAddress address, std::string token,
                                             LinkTiming timing, std::function<void()> on_command)
    : address_(address),
      token_(std::move(token)),
      timing_(timing),
      on_command_(std::move(on_command)) {
  writer_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "vm-gui-term-out");
    writer_loop();
  });
}

// Two wake-ups are needed: the condition variable for a writer waiting for events, the stop pipe
// for threads waiting on a socket. The writer is joined first because it alone adds to readers_,
// so the list is stable when the loop runs.
WorkspaceTerminalLink::~WorkspaceTerminalLink() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the writer's test and its
    // sleep, which would lose the wake-up.
    std::lock_guard lock(events_mutex_);
    stopping_ = true;
  }
  events_ready_.notify_all();
  stop_.signal();
  if (writer_.joinable()) writer_.join();
  for (auto& reader : readers_) {
    if (reader->thread.joinable()) reader->thread.join();
  }
}

void WorkspaceTerminalLink::publish(GuiWorkspaceTerminalEvent event) {
  {
    std::lock_guard lock(events_mutex_);
    // When the queue is full the new event is dropped and the older ones stay, so a publisher
    // neither blocks nor grows the queue without limit.
    if (stopping_ || events_.size() >= kEventQueueCapacity) return;
    events_.push_back(std::move(event));
  }
  events_ready_.notify_one();
}

std::optional<GuiWorkspaceTerminalCommand> WorkspaceTerminalLink::try_recv() {
  std::lock_guard lock(commands_mutex_);
  if (commands_.empty()) return std::nullopt;
  auto command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

// Waits for the next thing to send. An empty result means stopping and nothing else; a quiet
// interval yields a heartbeat instead.
std::optional<GuiWorkspaceTerminalEvent> WorkspaceTerminalLink::next_event() {
  std::unique_lock lock(events_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timing_.heartbeat_interval;
  if (!events_ready_.wait_until(lock, deadline, [&] { return stopping_ || !events_.empty(); })) {
    return GuiWorkspaceTerminalEvent{GuiWorkspaceTerminalEvent::Heartbeat{}};
  }
  // Stopping takes precedence over events still in the queue, which are then not sent.
  if (stopping_) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void WorkspaceTerminalLink::writer_loop() {
  // Events to write first on the next connection, oldest first: the one whose send failed,
  // after those its connection took but the host's side never acknowledged.
  std::deque<GuiWorkspaceTerminalEvent> pending;
  UnacknowledgedLines<GuiWorkspaceTerminalEvent> written;
  const int stop_fd = stop_.read_fd();
  for (;;) {
    Fd connection = connect_tcp(address_, timing_.connect_timeout, stop_fd);
    if (!connection.valid()) {
      if (retry_pause(timing_, stop_fd)) return;
      continue;
    }
    set_no_delay(connection.get());
    // Reader and writer each own and close their own descriptor for the same socket, so neither
    // can close a number the other still uses.
    Fd duplicate(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) continue;
    start_reader(std::move(duplicate));
    // Taken before the first write, so that acknowledged bytes and written offsets start from the
    // same point. With a base of 1, a ready line of 60 bytes and an event of 40, the event is
    // forgotten once the count reaches 101.
    written.start(acknowledged_bytes(connection.get()));

    const auto ready = encode_gui_workspace_terminal_line(
        token_,
        GuiWorkspaceTerminalMessage{GuiWorkspaceTerminalEvent{GuiWorkspaceTerminalEvent::Ready{}}});
    if (!ready || !send_all(connection.get(), *ready, stop_fd)) {
      // A zero wait tells a stop from an ordinary send failure.
      if (wait_for_stop(stop_fd, std::chrono::milliseconds(0))) return;
      continue;
    }
    // Carries no item to repeat, but its bytes must be counted or the offsets of later lines would
    // be too small.
    written.written(ready->size(), std::nullopt);

    for (;;) {
      std::optional<GuiWorkspaceTerminalEvent> event;
      // Carried-over events go before the queue, which keeps the original order across a
      // reconnect.
      if (!pending.empty()) {
        event = std::move(pending.front());
        pending.pop_front();
      } else {
        event = next_event();
        if (!event) return;
      }
      const bool heartbeat =
          std::holds_alternative<GuiWorkspaceTerminalEvent::Heartbeat>(event->value);
      // Into a connection the host has closed the line would be lost although the send
      // succeeds: such a connection counts as failed before anything is written.
      const bool closed = peer_closed(connection.get());
      std::optional<std::string> line;
      if (!closed) {
        auto encoded =
            encode_gui_workspace_terminal_line(token_, GuiWorkspaceTerminalMessage{*event});
        if (encoded) line = std::move(*encoded);
      }
      // Trims the record before each send, so it holds only what is still unacknowledged.
      if (line) written.acknowledged(acknowledged_bytes(connection.get()));
      if (line && send_all(connection.get(), *line, stop_fd)) {
        written.written(line->size(), heartbeat ? std::nullopt : std::optional(*event));
        continue;
      }
      if (wait_for_stop(stop_fd, std::chrono::milliseconds(0))) return;
      // Rebuilds the order for the next connection. If B was sent but not acknowledged, sending C
      // failed and D was still pending, the result is B, C, D. A failed heartbeat is left out, as
      // it says nothing on a later connection.
      auto lost = written.take_lost(acknowledged_bytes(connection.get()));
      std::deque<GuiWorkspaceTerminalEvent> again(std::make_move_iterator(lost.begin()),
                                                  std::make_move_iterator(lost.end()));
      if (!heartbeat) again.push_back(std::move(*event));
      for (auto& e : pending) again.push_back(std::move(e));
      pending = std::move(again);
      break;  // closes this handle and reconnects at once
    }
  }
}

// Runs on the writer thread only, which is why readers_ needs no lock.
void WorkspaceTerminalLink::start_reader(Fd handle) {
  // Readers of connections that have ended are joined here, so they do not pile up.
  readers_.remove_if([](const std::unique_ptr<ReaderSlot>& r) {
    // done is set as the thread's last step, so the join below hardly waits.
    if (!r->done.load()) return false;
    r->thread.join();
    return true;
  });
  auto slot = std::make_unique<ReaderSlot>();
  ReaderSlot* raw = slot.get();
  // The thread gets the bare number while handle still owns it. If the thread cannot start, handle
  // closes it; otherwise release gives it up, so it is closed once.
  const int fd = handle.get();
  try {
    raw->thread = std::thread([this, raw, fd] {
      ::pthread_setname_np(::pthread_self(), "vm-gui-term-in");
      reader_loop(Fd(fd));
      raw->done.store(true);
    });
  } catch (const std::system_error&) {
    return;  // no reader: the duplicate handle closes, events still go out
  }
  (void)handle.release();  // the reader owns it now
  readers_.push_back(std::move(slot));
}

// Returns false when the connection should no longer be read: line too long, bad UTF-8 or a
// different token. A line that merely fails to decode is skipped, and an event sent by the host is
// ignored.
bool WorkspaceTerminalLink::take_line(std::string_view line) {
  if (line.size() > kMaxReceivedLine) return false;
  if (!base::is_valid_utf8(line)) return false;
  auto envelope = decode_gui_workspace_terminal_line(line);
  if (!envelope) return true;  // skipped
  if (!base::constant_time_equal(base::as_bytes(envelope->token), base::as_bytes(token_))) {
    return false;
  }
  if (auto* command = std::get_if<GuiWorkspaceTerminalCommand>(&envelope->message.value)) {
    {
      // The lock ends before the callback runs, so the callback may call try_recv without
      // deadlock.
      std::lock_guard lock(commands_mutex_);
      commands_.push_back(std::move(*command));
    }
    if (on_command_) on_command_();
  }
  return true;
}

void WorkspaceTerminalLink::reader_loop(Fd handle) {
  std::array<char, 8192> buffer{};
  std::string line;
  for (;;) {
    const auto got = recv_some(handle.get(), buffer.data(), buffer.size(), timing_.receive_timeout,
                               stop_.read_fd());
    switch (got.status) {
      case RecvStatus::data:
        break;
      case RecvStatus::timeout:
        line.clear();  // a pause inside a line discards what came before it
        continue;
      case RecvStatus::end:
        // The last line may lack its line feed when the host closes.
        if (!line.empty()) (void)take_line(line);
        return;
      case RecvStatus::error:
      case RecvStatus::stopped:
        return;
    }
    std::string_view chunk(buffer.data(), got.size);
    // One chunk may hold several lines or part of one. With x held over and ab, a line feed and cd
    // arriving, xab is taken and cd waits for more.
    while (!chunk.empty()) {
      const auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        line.append(chunk);
        // Tested on unfinished lines too, so input without a line feed cannot grow the buffer
        // without end.
        if (line.size() > kMaxReceivedLine) return;
        break;
      }
      line.append(chunk.substr(0, newline + 1));
      chunk.remove_prefix(newline + 1);
      if (!take_line(line)) return;
      line.clear();
    }
  }
}

namespace {

// Set once, never cleared: the link lives for the rest of the process, across sessions.
std::atomic<WorkspaceTerminalLink*> g_link{nullptr};

// The process-wide link's command notifier, installed by whoever takes its commands.
std::mutex g_command_notifier_mutex;
std::shared_ptr<const std::function<void()>> g_command_notifier;

// Copies the pointer under the lock and calls outside it. The function stays alive if it is
// replaced meanwhile, and it may itself install another.
void notify_command() {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard lock(g_command_notifier_mutex);
    notify = g_command_notifier;
  }
  if (notify && *notify) (*notify)();
}

}  // namespace

void init_gui_workspace_terminal_bridge() {
  if (g_link.load(std::memory_order_acquire) != nullptr) return;
  // Serialised, so that racing publishers start one writer, not one each.
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  // Tested again under the lock, since another thread may have created the link while this one
  // waited.
  if (g_link.load(std::memory_order_acquire) != nullptr) return;
  auto endpoint = env_link_endpoint(kWorkspaceTerminalAddrVar, kWorkspaceTerminalTokenVar);
  // Nothing is remembered here, so a later call looks for the endpoint again.
  if (!endpoint) return;
  try {
    // Kept for the rest of the process.
    g_link.store(new WorkspaceTerminalLink(endpoint->address, std::move(endpoint->token),
                                           LinkTiming{}, notify_command),
                 std::memory_order_release);
  } catch (const std::system_error&) {
    // No writer thread to be had: the link stays off; the publishing task must not suffer.
  }
}

// Without a link the event is dropped silently.
void publish_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event) {
  init_gui_workspace_terminal_bridge();
  if (auto* link = g_link.load(std::memory_order_acquire)) link->publish(std::move(event));
}

// Does not create the link, so it yields nothing until an init or publish call has done so.
std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command() {
  auto* link = g_link.load(std::memory_order_acquire);
  if (link == nullptr) return std::nullopt;
  return link->try_recv();
}

// An empty function switches notification off, as notify_command tests for it. A call already
// under way may still finish with the old one.
void set_gui_workspace_terminal_command_notifier(std::function<void()> notify) {
  auto installed = std::make_shared<const std::function<void()>>(std::move(notify));
  std::lock_guard lock(g_command_notifier_mutex);
  g_command_notifier = std::move(installed);
}

}  // namespace velomink::gui_bridge
