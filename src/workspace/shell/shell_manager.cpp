/*
 * Starts, feeds and ends the workspace's shells and turns their activity into events. create()
 * pairs a process on a new pseudo-terminal with a reader thread, which queues output and marks the
 * shell exited; drain_transport_events() reports both. An ended shell stays in shells_ until a
 * drain has reported it, while close() removes the entry at once and leaves the Exit in
 * transport_. Where shells_mutex_ and a shell's state_mutex are both needed, shells_mutex_ is
 * taken first.
 */
#include "workspace/shell/shell_manager.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "pty/terminal_modes.hpp"
#include "workspace/shell/shell_env.hpp"

namespace velomink::workspace {

using protocol::ShellDescriptor;
using protocol::WorkspaceErrorCode;

namespace {

// Numbers the shells of the whole process, so ids never repeat.
std::atomic<std::uint64_t> g_next_shell{1};

// The last field is the retryable flag. WorkspaceService keeps errors without it for replay under
// an idempotency key, so a passing condition such as this one has to set it.
WorkspaceServiceError busy() {
  return {WorkspaceErrorCode::Busy, "workspace is busy", true};
}
WorkspaceServiceError shell_not_found() {
  return {WorkspaceErrorCode::NotFound, "shell was not found", false};
}
WorkspaceServiceError library_error(const base::Error& e) {
  return {WorkspaceErrorCode::Internal, e.one_line(), true};
}

// The processes of session `sid` that have not ended (zombies left out). A session id stays
// unique while its leader is unreaped, which is the only time this is asked.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With an error code passed in, a /proc that cannot be opened gives an empty range, and so no
  // members.
  for (const auto& ent : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = ent.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(ent.path() / "stat");
    std::string line;
    // A process that ended after the directory was read has no stat line left and is skipped.
    if (!std::getline(stat, line)) continue;
    // The command may itself contain spaces and ')', so the fields are counted from the last one.
    // For "42 (a) b) S 1 42 42" the scan starts after "b)" and reads state S, parent 1, group 42,
    // session 42.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the command's ')': state, ppid, pgrp, session.
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) !=
        4)
      continue;
    if (session == sid && state != 'Z' && state != 'X')
      out.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return out;
}

void signal_session(pid_t sid, int sig) {
  for (pid_t p : session_members(sid)) ::kill(p, sig);
}

}  // namespace

void EventNotifier::set(std::function<void()> notify) {
  auto installed = std::make_shared<const std::function<void()>>(std::move(notify));
  std::lock_guard lock(mutex_);
  notify_ = std::move(installed);
}

void EventNotifier::notify() const {
  // The copied pointer keeps the callback alive if set() replaces it meanwhile. Calling it after
  // the lock is released means a callback may itself call set().
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    notify = notify_;
  }
  if (notify && *notify) (*notify)();
}

ShellManager::ShellManager(ProjectRoot root, ShellOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

// Closing here still queues Exit events and calls the notifier, so an installed callback must stay
// callable until the manager is gone.
ShellManager::~ShellManager() {
  (void)close_all();
}

WsResult<protocol::ShellSnapshot> ShellManager::create(std::uint16_t cols, std::uint16_t rows) {
  // Held until the new shell is in shells_, so two concurrent calls cannot both find no live
  // shell. An ended shell that has not been drained yet does not count as busy.
  std::unique_lock lock(shells_mutex_);
  for (const auto& [id, shell] : shells_) {
    std::lock_guard state(shell->shared->state_mutex);
    if (!shell->shared->state.exited) return ws_fail(busy());
  }
  std::uint64_t n = g_next_shell.fetch_add(1);
  std::string shell_id = "shell-" + std::to_string(n);
  // A terminal without columns or rows is of no use to programs, so 0 by 0 becomes 1 by 1. The
  // descriptor carries the adjusted size too.
  cols = std::max<std::uint16_t>(cols, 1);
  rows = std::max<std::uint16_t>(rows, 1);

  std::optional<std::string> shell_env;
  if (const char* v = std::getenv("SHELL")) shell_env = v;
  const char* path_env = std::getenv("PATH");
  pty::CommandBuilder cmd(options_.program
                              ? *options_.program
                              : shell::shell_program(shell_env, path_env ? path_env : ""));
  cmd.cwd(root_.root());
  shell::configure_shell_terminal_env(cmd);
  // No terminal of the user's stands behind this shell: the kernel's modes, with line editing
  // that follows the shell's own locale.
  auto pair =
      pty::open_pty(pty::WinSize{rows, cols, 0, 0},
                    pty::ChildTerminalModes{std::nullopt, pty::command_locale_is_utf8(cmd)});
  if (!pair) return ws_fail(library_error(pair.error()));
  auto child = pair->slave.spawn(cmd);
  if (!child) return ws_fail(library_error(child.error()));
  // The parent's copy of the slave side has to go: while it is open, the master does not report
  // the end when the shell's processes have closed theirs.
  pair->slave.close();
  auto reader = pair->master.clone_reader();
  if (!reader) return ws_fail(library_error(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return ws_fail(library_error(writer.error()));
  auto input_stop = base::StopPipe::create();
  if (!input_stop) return ws_fail(library_error(input_stop.error()));

  ShellDescriptor descriptor{shell_id, "Shell 1", cols, rows, 0, false, std::nullopt};
  auto shell = std::make_shared<Shell>(descriptor, std::move(pair->master), std::move(*writer),
                                       std::move(*child), std::move(*input_stop));
  // The thread captures the shared state and the notifier but not the Shell. The Shell owns the
  // thread, so a pointer back to it would keep both alive.
  auto body = [shared = shell->shared, notifier = notifier_,
               rd = std::move(*reader)](const base::StopPipe& stop) mutable {
    std::vector<std::uint8_t> buf(ShellShared::kReadSize);
    for (;;) {
      auto r = rd.read(buf, &stop);
      if (r && r->kind == base::ReadOutcome::Kind::Stopped) return;  // the shell was closed
      if (r && r->kind == base::ReadOutcome::Kind::TimedOut) continue;
      // A read error counts as the end of the shell, just like a regular end. By then each chunk
      // read has been through send(), so exited is set only after the last output is queued; the
      // drain relies on this order.
      if (!r || r->kind == base::ReadOutcome::Kind::End) {
        {
          std::lock_guard state(shared->state_mutex);
          shared->state.exited = true;
        }
        notifier->notify();  // the next drain reports the exit
        return;
      }
      {
        std::lock_guard state(shared->state_mutex);
        // Counted before the chunk is queued, so the descriptor may already include a chunk that
        // is still waiting for room. At its maximum the counter stays put instead of wrapping to
        // 0.
        auto& seq = shared->state.last_output_seq;
        if (seq != std::numeric_limits<std::uint64_t>::max()) ++seq;
      }
      // Just the r->size bytes read are copied out, which leaves buf free for the next read.
      auto first = buf.begin();
      if (!shared->output.send(base::Bytes(first, first + static_cast<std::ptrdiff_t>(r->size))))
        return;
      notifier->notify();
    }
  };
  // A thread that cannot be started (an error or std::system_error) drops the shell, which
  // ends its process.
  base::Result<pty::StoppableThread> thread = base::fail("thread not started");
  try {
    thread = pty::StoppableThread::start("vm-" + shell_id + "-reader", std::move(body));
  } catch (const std::system_error& e) {
    return ws_fail(WorkspaceServiceError::io(e.code().value()));
  }
  if (!thread) return ws_fail(WorkspaceServiceError::io(EAGAIN));
  shell->reader = std::move(*thread);
  shells_.emplace(shell_id, std::move(shell));
  // Released before notifying, because EventNotifier requires that its callers hold none of their
  // own locks.
  lock.unlock();
  // Its start can be drained from now on (output the reader has queued before is drained with it).
  notifier_->notify();
  // This descriptor is the copy made before the reader started. Output read since then is not in
  // it and arrives through the drain.
  return protocol::ShellSnapshot{descriptor, 0, 0, {}, false};
}

std::vector<ShellDescriptor> ShellManager::list() const {
  std::vector<ShellDescriptor> out;
  {
    std::lock_guard lock(shells_mutex_);
    for (const auto& [id, shell] : shells_) {
      std::lock_guard state(shell->shared->state_mutex);
      if (!shell->shared->state.exited) out.push_back(shell->shared->state);
    }
  }
  // Shells made by create() share one title, so the stable sort leaves them in map order. That is
  // the order of the id strings: "shell-10" comes before "shell-9".
  std::stable_sort(out.begin(), out.end(), [](const ShellDescriptor& a, const ShellDescriptor& b) {
    return a.title < b.title;
  });
  return out;
}

std::optional<std::string> ShellManager::active_shell_id() const {
  std::lock_guard lock(shells_mutex_);
  for (const auto& [id, shell] : shells_) {
    std::lock_guard state(shell->shared->state_mutex);
    if (!shell->shared->state.exited) return id;
  }
  return std::nullopt;
}

// The returned pointer shares ownership, so the shell object stays valid for the caller even if
// close() or a drain removes its entry meanwhile.
WsResult<std::shared_ptr<Shell>> ShellManager::find_shell(std::string_view shell_id) const {
  std::lock_guard lock(shells_mutex_);
  auto it = shells_.find(shell_id);
  if (it == shells_.end()) return ws_fail(shell_not_found());
  return it->second;
}

WsStatus ShellManager::write_active(base::Bytes bytes) {
  auto id = active_shell_id();
  if (!id) return ws_fail(shell_not_found());
  // The id and the shell are looked up under separate locks. A shell removed in between gives
  // "shell was not found".
  auto shell = find_shell(*id);
  if (!shell) return ws_fail(shell.error());
  // Held for the whole write, so the bytes of two callers do not mix. A second caller may wait
  // here for as long as the first one is blocked.
  std::lock_guard lock((*shell)->writer_mutex);
  // The shell is being closed: nothing more is written, whether or not there is room.
  if ((*shell)->input_stop.stopped()) return ws_fail(WorkspaceServiceError::io(EIO));
  auto w = (*shell)->writer.write_all(bytes, &(*shell)->input_stop);
  if (!w) return ws_fail(WorkspaceServiceError::io_from(w.error()));
  return {};
}

void ShellManager::stop_input(std::string_view shell_id) const {
  // Does not take writer_mutex, since the write it should interrupt is holding it.
  if (auto shell = find_shell(shell_id)) (*shell)->input_stop.stop();
}

WsStatus ShellManager::resize(std::string_view shell_id, std::uint16_t cols, std::uint16_t rows) {
  auto shell = find_shell(shell_id);
  if (!shell) return ws_fail(shell.error());
  cols = std::max<std::uint16_t>(cols, 1);
  rows = std::max<std::uint16_t>(rows, 1);
  {
    // The descriptor is updated only once the terminal has accepted the size, so a failed resize
    // leaves the old numbers in place.
    std::lock_guard lock((*shell)->master_mutex);
    auto r = (*shell)->master.resize(pty::WinSize{rows, cols, 0, 0});
    if (!r) return ws_fail(library_error(r.error()));
  }
  std::lock_guard state((*shell)->shared->state_mutex);
  (*shell)->shared->state.cols = cols;
  (*shell)->shared->state.rows = rows;
  return {};
}

void ShellManager::terminate(Shell& shell) const {
  std::lock_guard lock(shell.child_mutex);
  // Empty once an earlier call has reaped the process. Without this check its pid, possibly reused
  // by then, would be signalled again.
  if (!shell.child) return;
  // The leader is unreaped until the wait below, so its pid, group id and session id cannot
  // have been taken by anyone else while they are signalled. Jobs the shell put in groups of
  // their own are still members of its session.
  auto sid = static_cast<pid_t>(shell.child->process_id());
  auto killer = shell.child->killer();
  (void)killer.signal_process_group(SIGHUP);
  signal_session(sid, SIGHUP);
  // Polls every 5 ms and stops as soon as the session has no running member. An exited leader is a
  // zombie, which session_members leaves out, so it does not use up the grace period. With the
  // default of 1000 ms, a shell that ends after 12 ms is passed on at about 15 ms.
  auto deadline = std::chrono::steady_clock::now() + options_.close_grace;
  while (!session_members(sid).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)killer.signal_process_group(SIGKILL);
  signal_session(sid, SIGKILL);
  (void)shell.child->wait(pty::ExitCleanup::KillProcessGroup);
  shell.child.reset();
}

WsStatus ShellManager::close(std::string_view shell_id) {
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard lock(shells_mutex_);
    auto it = shells_.find(shell_id);
    if (it == shells_.end()) return ws_fail(shell_not_found());
    // Taking the entry out under the lock makes one caller the owner of the shutdown. A second
    // close of the same id gets "shell was not found", and the slow steps below run without
    // blocking the other methods.
    shell = std::move(it->second);
    shells_.erase(it);
  }
  // A write held up by a shell that does not read would hold the writer until it does.
  shell->input_stop.stop();
  terminate(*shell);
  // Undrained output goes with the shell; a reader waiting on a full queue is released.
  shell->shared->output.close();
  shell->reader.stop_and_join();
  // A drain that copied the shell pointer before the entry was erased may report the Exit too. The
  // exchange lets just one of them do it.
  if (!shell->exit_reported.exchange(true)) {
    {
      std::lock_guard lock(transport_mutex_);
      transport_.push_back({ShellTransportEvent::Exit{shell->id, shell->descriptor().exit_code}});
    }
    notifier_->notify();
  }
  return {};
}

WsStatus ShellManager::close_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(shells_mutex_);
    // The ids are copied first because close() locks shells_mutex_ itself and erases from the map.
    for (const auto& [id, shell] : shells_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto r = close(id);
    if (!r) return r;
  }
  return {};
}

void ShellManager::set_event_notifier(std::function<void()> notify) {
  notifier_->set(std::move(notify));
}

std::vector<ShellTransportEvent> ShellManager::drain_transport_events() {
  std::vector<ShellTransportEvent> out;
  {
    std::lock_guard lock(transport_mutex_);
    for (auto& e : transport_) out.push_back(std::move(e));
    transport_.clear();
  }
  std::vector<std::shared_ptr<Shell>> shells;
  {
    std::lock_guard lock(shells_mutex_);
    for (const auto& [id, shell] : shells_) shells.push_back(shell);
  }
  // Ended shells come first and shells not yet announced last. If shell-1 has ended and shell-2
  // was just created, the Exit of shell-1 precedes the Started of shell-2.
  auto rank = [](const Shell& s) {
    if (s.descriptor().exited) return 0;
    return s.start_reported.load() ? 1 : 2;
  };
  // Ranks are stored before sorting because a reader thread can set exited at any moment, and a
  // key that changes during the sort would break its ordering.
  std::vector<std::pair<int, std::shared_ptr<Shell>>> ranked;
  for (auto& s : shells) ranked.emplace_back(rank(*s), std::move(s));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> ended;
  for (auto& [r, shell] : ranked) {
    // Must be read before take_all(). If exited is set here, the last chunk is already queued and
    // goes out ahead of the Exit; if the shell ends just after this line, the next drain reports
    // it.
    ShellDescriptor d = shell->descriptor();
    if (!shell->start_reported.exchange(true)) out.push_back({ShellTransportEvent::Started{d}});
    for (auto& chunk : shell->shared->output.take_all())
      out.push_back({ShellTransportEvent::Output{shell->id, std::move(chunk)}});
    if (d.exited) {
      if (!shell->exit_reported.exchange(true))
        out.push_back({ShellTransportEvent::Exit{shell->id, d.exit_code}});
      ended.push_back(shell->id);
    }
  }
  if (!ended.empty()) {
    std::vector<std::shared_ptr<Shell>> removed;  // destroyed after the lock is released
    {
      std::lock_guard lock(shells_mutex_);
      for (const auto& id : ended) {
        // Looked up again because close() may have removed the entry since the pointers were
        // copied.
        auto it = shells_.find(id);
        if (it != shells_.end() && it->second->exit_reported.load() &&
            it->second->descriptor().exited) {
          removed.push_back(std::move(it->second));
          shells_.erase(it);
        }
      }
    }
  }
  return out;
}

}  // namespace velomink::workspace
