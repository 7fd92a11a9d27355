#pragma once
// A live relay session for the relay benchmarks that time answers: the program under test
// (`velomink shell --cmd /bin/sh`) in a pseudo-terminal of the bench, against the test relay,
// with a home and a project of its own, and the test app joined with a hello that lists every
// capability but compression (so the 2 MiB/s pacer, not the app, limits what comes out) and a
// resume, answered by a snapshot.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty/pty.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::bench {

using Clock = std::chrono::steady_clock;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what);

double ms_since(Clock::time_point t);
double median(std::vector<double> v);
double worst(const std::vector<double>& v);

// The program to run: the first argument, else $VELOMINK_BENCH_BIN, else the velomink of the
// build the bench belongs to (next to its bench/ directory).
std::string velomink_binary(int argc, char** argv);
// $VELOMINK_BENCH_RUNS when it is a positive number, else `fallback`.
int runs_from_env(int fallback);

// The program in a pseudo-terminal of the bench, read all the time (a full buffer would stop
// it), keeping only the start of its output, where the pairing link is.
class Terminal {
 public:
  Terminal(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  std::string head();
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit);

 private:
  void drain();

  std::optional<pty::PtyMaster> master_;
  std::optional<pty::Child> child_;
  std::optional<pty::PtyReader> reader_;
  std::mutex mutex_;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One run: the session, set up and joined. Every message the app receives, from the resume's
// snapshot on, passes `observe` (when given) before until() looks at it.
class LiveSession {
 public:
  using Observer = std::function<void(const protocol::PlainMsg&)>;
  LiveSession(const std::string& binary, const std::filesystem::path& dir, int run,
              Observer observe = {});

  [[nodiscard]] const std::filesystem::path& project() const { return project_; }
  // The project named by the program's cli_metadata (empty until one has arrived).
  [[nodiscard]] const std::string& project_id() const { return project_id_; }
  [[nodiscard]] std::uint64_t messages() const { return messages_; }

  void send(const protocol::PlainMsg& m);
  // Receives until `done` holds for a message (true) or `limit` passes (false).
  bool until(const std::function<bool(const protocol::PlainMsg&)>& done,
             std::chrono::milliseconds limit);

 private:
  test_support::TestRelay relay_;
  std::filesystem::path project_;
  std::optional<Terminal> cli_;
  std::optional<test_support::TestApp> app_;
  Observer observe_;
  std::string project_id_;
  std::uint64_t messages_ = 0;
};

}  // namespace velomink::bench
