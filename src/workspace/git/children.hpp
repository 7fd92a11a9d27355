#pragma once
// The git children of one workspace service that are running now, and the commit message
// files that exist now. While the session lives nothing here bounds anything: a git run (a
// hook waiting for a passphrase nobody types) takes as long as it takes. When the session
// ends, or the service goes, end_all ends every child with its process group (the hooks git
// started are in it), so that none is left running under init, and removes the message files.
//
// Every git child leads a session of its own, so its pid is also its process group's id; a
// child is signalled only between its start and the moment its run reaps it (the run tells us
// before it reaps), so the id never names someone else's group.
//
// A run ends when git exits, even while a background job that a hook started still holds
// git's output pipe (git on a terminal returns at once too). Such a git is kept here unreaped,
// with the read ends of its pipes, until the job lets go of them or the session ends: the
// zombie keeps its group's id from being anyone else's, so end_all can still end the job with
// the group, and the pipes stay open so that the job's writes go on working as they did.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include <map>

#include "base/fd.hpp"
#include "pty/process.hpp"

namespace velomink::workspace::git {

class GitChildren final : public pty::ChildWatch {
 public:
  // From SIGTERM to SIGKILL.
  static constexpr std::chrono::milliseconds kGrace{1000};

  GitChildren() = default;
  GitChildren(const GitChildren&) = delete;
  GitChildren& operator=(const GitChildren&) = delete;
  // Ends what is left (end_all).
  ~GitChildren() override;

  // False once end_all has begun: no git child may start after that.
  [[nodiscard]] bool open() const;

  // pty::ChildWatch: a child that starts after end_all began is killed at once.
  void started(pid_t pid) override;
  void ending(pid_t pid) override;
  // Takes a git that exited while its group still holds its pipes (see above); once end_all
  // has begun, the group is killed and the run reaps git itself.
  bool lingering(pid_t pid, base::UniqueFd& out, base::UniqueFd& err) override;

  // A commit message file that exists until remove_file (or end_all) takes it away.
  void add_file(std::string path);
  // Removes the file, unless end_all already has.
  void remove_file(const std::string& path);

  // Closes the door to new children, sends SIGTERM to the group of every child still running
  // or kept, SIGKILL after `grace` to those not ended then, and waits (briefly) until their
  // runs have reaped them; reaps the kept ones, then removes every message file left.
  // Idempotent.
  void end_all(std::chrono::milliseconds grace = kGrace);

  // How many children run now (a kept one no longer does).
  [[nodiscard]] std::size_t running() const;

 private:
  // Waits until no child runs or `until` has passed; true when none runs.
  bool wait_idle(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);
  void signal_all(int sig) const;
  // The read ends of a kept git's pipes.
  struct Kept {
    base::UniqueFd out;
    base::UniqueFd err;
  };
  // Reads away what the kept pipes hold; true once nobody holds them any more.
  static bool let_go(Kept& kept);
  // Reaps the kept gits whose groups have let go of their pipes. With the lock held.
  void sweep();
  // Waits until every kept git's pipes are let go of, or `until` has passed.
  bool wait_kept(std::chrono::steady_clock::time_point until);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::set<pid_t> running_;
  std::map<pid_t, Kept> kept_;
  std::set<std::string> files_;
};

}  // namespace velomink::workspace::git
