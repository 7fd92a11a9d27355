/*
 * Supplies the relay side of the launcher's pairing run and joins its blocking steps to
 * coroutines. A key thread keeps the first control key in a shared ControlKeys; each blocking step
 * runs a coroutine on the runtime that races its own work against that key and the interrupt.
 * ControlMode takes the terminal and runs the key thread, and LivePairing owns the prepared
 * connection and serves as the wait port. Waiting for a key without a pairing uses the same parts.
 */
#include "launcher/relay_pairing.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/recent_store.hpp"
#include "cli/stdio.hpp"
#include "launcher/pairing_run.hpp"
#include "launcher/terminal_signals.hpp"
#include "relay/log/log.hpp"
#include "relay/pairing/control.hpp"
#include "relay/pairing/run_async.hpp"
#include "relay/pairing_session.hpp"
#include "relay/runtime/async.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::tui::relay_pairing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using pairing_wait::RelayMessage;
using relay::runtime::Task;

namespace {

// Any action other than EditRelay becomes ReturnToTools.
PairingControlAction to_tui(relay::pairing::PairingControlAction a) {
  return a == relay::pairing::PairingControlAction::EditRelay ? PairingControlAction::EditRelay
                                                              : PairingControlAction::ReturnToTools;
}

// The control keys of one wait: a thread polls them from the moment raw mode is taken until
// it is given back; the first key (or read failure) is kept and wakes the waiting coroutine.
class ControlKeys {
 public:
  ControlKeys() = default;
  ~ControlKeys() { stop(); }
  ControlKeys(const ControlKeys&) = delete;
  ControlKeys& operator=(const ControlKeys&) = delete;

  void start(KeyPoll poll) {
    // An earlier thread must be joined first: assigning to a joinable std::thread terminates the
    // process, and clearing stopping_ while that thread still ran would let it carry on polling.
    stop();
    stopping_ = false;
    thread_ = std::thread([this, poll = std::move(poll)] {
      ::pthread_setname_np(::pthread_self(), "vm-pairing-keys");
      // The thread ends after its first key or read failure, so it takes at most one action per
      // start. With no key, it looks at stopping_ again after each poll.
      while (!stopping_) {
        auto polled = poll(relay::pairing::kPairingControlPollWait);
        if (!polled) return deliver(std::unexpected(std::move(polled).error()));
        if (*polled) return deliver(**polled);
      }
    });
  }
  // Joined within one poll step; the terminal mode is only given back after this.
  void stop() {
    // Set before the join, since the flag is what ends the polling loop. Calling stop() again, or
    // without a start, does no harm: the join is skipped when there is no thread, and the
    // destructor relies on that.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The first key; never completes when none comes (a race cancels it).
  Task<base::Result<PairingControlAction>> next() {
    // Losing a race cancels this coroutine. With throwing turned off it resumes normally and
    // reaches the check of key_ below instead of leaving by an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto waiting = arrived_.wait();
    co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    if (!key_) co_return base::fail("no pairing control key");  // lost its race; dropped
    // Copied rather than moved, so the stored key stays in place for a later call.
    co_return *key_;
  }

 private:
  void deliver(base::Result<PairingControlAction> key) {
    {
      std::lock_guard lock(mutex_);
      // The first result is kept for the life of the object; nothing clears it, not even a new
      // start().
      if (!key_) key_ = std::move(key);
    }
    // Triggered after the key is stored, so the coroutine it wakes finds it, and after the lock is
    // released, so that coroutine need not wait for the mutex.
    arrived_.trigger();
  }

  relay::runtime::ManualInterrupt arrived_;
  std::mutex mutex_;
  // Empty until something arrives; an error inside means that reading the keys failed, which is
  // different from no key.
  std::optional<base::Result<PairingControlAction>> key_;
  // Atomic because stop() writes it on the caller's thread while the key thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using WaitEvent = std::variant<RelayMessage, PairingControlAction>;

// The next relay message, a key or the interrupt, whichever comes first.
Task<base::Result<WaitEvent>> next_event(relay::transport::RelayReader reader, ControlKeys* keys,
                                         relay::runtime::Interrupt* interrupt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The operand order fixes the index tested below: 0 is a message, 1 a key, 2 the interrupt. The
  // operator cancels the losers and waits for them to end, so no key wait is left running on the
  // raw pointers after this coroutine returns.
  auto race = reader.next() || keys->next() || interrupt->wait();
  auto won = co_await std::move(race);
  if (won.index() == 0) {
    co_return WaitEvent{relay::pairing::as_wait_message(std::get<0>(won))};
  }
  if (won.index() == 1) {
    auto& key = std::get<1>(won);
    // A key result may hold a read failure. It is returned as an error, which wait_for_app treats
    // as fatal.
    if (!key) co_return std::unexpected(std::move(key).error());
    co_return WaitEvent{*key};
  }
  co_return WaitEvent{PairingControlAction::ReturnToTools};
}

// `op` unless a key or the interrupt comes first (then that action).
template <class T>
Task<base::Result<std::variant<T, PairingControlAction>>> or_control(
    Task<T> op, ControlKeys* keys, relay::runtime::Interrupt* interrupt) {
  using Out = std::variant<T, PairingControlAction>;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto race = std::move(op) || keys->next() || interrupt->wait();
  auto won = co_await std::move(race);
  // The alternative is chosen by index, so the result of `op` can never be converted into the
  // action. A failure inside that result also stays here as a value and does not become the outer
  // error.
  if (won.index() == 0) co_return Out{std::in_place_index<0>, std::move(std::get<0>(won))};
  if (won.index() == 1) {
    auto& key = std::get<1>(won);
    if (!key) co_return std::unexpected(std::move(key).error());
    co_return Out{*key};
  }
  co_return Out{PairingControlAction::ReturnToTools};
}

// The first key, or the interrupt (as ReturnToTools).
Task<base::Result<PairingControlAction>> first_key(ControlKeys* keys,
                                                   relay::runtime::Interrupt* interrupt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto race = keys->next() || interrupt->wait();
  auto won = co_await std::move(race);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return PairingControlAction::ReturnToTools;
}

// One object is both the prepared pairing and its wait port, so a reconnect replaces the very
// connection that run_session later hands over. The port's waits block the calling thread on the
// runtime. The runtime and the environment are held by reference and must outlive it; the keys are
// shared with ControlMode.
class LivePairing final : public pairing_run::PreparedPairing,
                          public pairing_wait::PairingWaitPort {
 public:
  LivePairing(relay::runtime::Runtime& rt, const relay::pairing::PairingEnv& env,
              relay::pairing::PreparedPairing prepared, std::shared_ptr<ControlKeys> keys)
      : rt_(rt), env_(env), prepared_(std::move(prepared)), keys_(std::move(keys)) {}
  // Closes the relay connection unless the session already ended with it.
  ~LivePairing() override { prepared_.connection.writer.close(); }

  pairing_wait::PairingWaitPort& port() override { return *this; }
  const relay::secure::CliSecureHandshake& handshake() override { return *prepared_.handshake; }
  const cli::TargetCommand& target() const override { return prepared_.target; }

  base::Status run_session(const crypto::SessionKeys& keys) override {
    return rt_.block_on(relay::pairing::hand_over_to_session(rt_, prepared_, keys, env_.sleeper));
  }

  base::Result<std::variant<RelayMessage, PairingControlAction>> wait() override {
    return rt_.block_on(next_event(prepared_.connection.reader, keys_.get(), env_.interrupt.get()));
  }

  base::Result<std::optional<PairingControlAction>> sleep(std::chrono::seconds delay) override {
    auto r =
        rt_.block_on(or_control(env_.sleeper->sleep(delay), keys_.get(), env_.interrupt.get()));
    // Three outcomes leave this method: an error when the keys cannot be read, an action when the
    // sleep was cut short, and an empty optional when it ran its full length.
    if (!r) return std::unexpected(std::move(r).error());
    if (const auto* action = std::get_if<PairingControlAction>(&*r)) return std::optional(*action);
    return std::optional<PairingControlAction>{};
  }

  base::Result<Reconnect> reconnect() override {
    auto r = rt_.block_on(or_control(relay::transport::connect_relay(*prepared_.reconnect),
                                     keys_.get(), env_.interrupt.get()));
    if (!r) return std::unexpected(std::move(r).error());
    if (const auto* action = std::get_if<PairingControlAction>(&*r)) return Reconnect{*action, {}};
    auto& connected = std::get<0>(*r);
    // A refused or failed connection is reported inside Reconnect, not as the outer error:
    // wait_for_app ends on an outer error but lets AppWait decide on this one.
    if (!connected) return Reconnect{std::nullopt, std::unexpected(std::move(connected).error())};
    // The old connection is closed only once the new one is there. After a failed or interrupted
    // attempt prepared_ still holds the old one, which the destructor then closes.
    prepared_.connection.writer.close();
    prepared_.connection = std::move(*connected);
    return Reconnect{std::nullopt, {}};
  }

  void log(pairing_wait::LogLevel level, std::string line) override {
    relay::logging::log_line(relay::pairing::log_level_name(level), line);
  }

 private:
  relay::runtime::Runtime& rt_;
  const relay::pairing::PairingEnv& env_;
  relay::pairing::PreparedPairing prepared_;
  std::shared_ptr<ControlKeys> keys_;
};

// Raw mode and the key thread for as long as it lives; the thread is stopped before the
// terminal mode is given back.
struct ControlMode {
  // Member order matters: this guard is built before raw mode is taken and, as members are
  // destroyed in reverse, goes after raw mode has been given back.
  TerminalSignalGuard on_signal{TerminalSignalGuard::Screen::Normal,
                                TerminalSignalGuard::Signals::SigtermOnly};
  relay::pairing::PairingControlModeGuard raw;
  std::shared_ptr<ControlKeys> keys;
  ControlMode(std::shared_ptr<ControlKeys> k, KeyPoll poll) : keys(std::move(k)) {
    // Started in the body, when both guards are already in place, so the thread never polls before
    // raw mode is taken.
    keys->start(std::move(poll));
  }
  // The destructor body runs before the members are destroyed, so the key thread is joined while
  // raw mode still holds. Dropping `keys` alone would not stop it, as others share the object.
  ~ControlMode() { keys->stop(); }
};

// A failed write to the error stream is ignored; it does not end the pairing.
void print_default(std::string_view text) {
  [[maybe_unused]] auto r = cli::stdio::print_err(text);
}

// Options that are not set leave the environment's own sleeper and roots in place. The interrupt
// is filled in either way, because the races use it without a null test.
relay::pairing::PairingEnv pairing_env(relay::runtime::Runtime& rt, const Options& options) {
  relay::pairing::PairingEnv env;
  if (options.sleeper) env.sleeper = options.sleeper;
  if (options.roots) env.roots = options.roots;
  env.interrupt = options.interrupt ? options.interrupt
                                    : relay::runtime::make_ctrl_c_interrupt(rt.new_strand());
  env.print_err = options.print_err ? options.print_err : print_default;
  return env;
}

}  // namespace

KeyPoll terminal_key_poll() {
  return [](std::chrono::milliseconds wait) -> base::Result<std::optional<PairingControlAction>> {
    auto polled = VM_TRY(relay::pairing::poll_pairing_control_action(wait));
    if (!polled) return std::optional<PairingControlAction>{};
    return std::optional(to_tui(*polled));
  };
}

PairingRunEnd run_launcher_pairing_on(relay::runtime::Runtime& rt, const cli::TargetCommand& target,
                                      CliLanguage lang, const Options& options) {
  const relay::pairing::PairingEnv env = pairing_env(rt, options);
  const KeyPoll poll = options.poll_key ? options.poll_key : terminal_key_poll();
  // Shared by the pairing, whose coroutines wait for a key, and by ControlMode, whose thread
  // delivers it; both must use this same object or no key would reach the wait.
  auto keys = std::make_shared<ControlKeys>();

  pairing_run::PairingSteps steps;
  steps.prepare = [&](const cli::TargetCommand& t, const std::string& before_qr)
      -> base::Result<std::unique_ptr<pairing_run::PreparedPairing>> {
    // Tested first because *t.relay below needs a value. The error comes out of the run as a
    // recoverable end.
    if (!t.relay) return base::fail("relay address is missing");
    // The text goes into a copy, so `env`, which LivePairing keeps a reference to, stays
    // unchanged.
    relay::pairing::PairingEnv with_text = env;
    with_text.before_qr = before_qr;
    // The preparation listens for the interrupt in each of its steps: racing it here as well
    // would take the one signal a Ctrl-C gives away from the step it must end.
    auto prepared = rt.block_on(relay::pairing::prepare_pairing(t, *t.relay, with_text));
    if (!prepared) return std::unexpected(std::move(prepared).error());
    return std::unique_ptr<pairing_run::PreparedPairing>(
        std::make_unique<LivePairing>(rt, env, std::move(*prepared), keys));
  };
  steps.control_mode = [&] {
    // The shared_ptr<void> still destroys a ControlMode, so dropping the holder stops the keys and
    // restores the terminal although its type is hidden.
    return std::shared_ptr<void>(std::make_shared<ControlMode>(keys, poll));
  };
  steps.describe_error = relay::pairing::shown_relay_error;
  steps.report_established = [] { relay::pairing::report_secure_session_established(); };
  steps.remember_recent = [](const cli::TargetCommand& t) {
    cli::recent_store::remember_recent_target_or_warn(t);
  };
  steps.print_err = env.print_err;
  return pairing_run::run_launcher_pairing(target, lang, steps);
}

PairingRunEnd run_launcher_pairing(const cli::TargetCommand& target, CliLanguage lang) {
  relay::runtime::Runtime rt;
  return run_launcher_pairing_on(rt, target, lang);
}

// Waits for one control action with no pairing under way. The interrupt counts as ReturnToTools,
// and an error means the keys could not be read.
base::Result<PairingControlAction> wait_pairing_control_on(relay::runtime::Runtime& rt,
                                                           const Options& options) {
  const auto interrupt = options.interrupt ? options.interrupt
                                           : relay::runtime::make_ctrl_c_interrupt(rt.new_strand());
  auto keys = std::make_shared<ControlKeys>();
  // Must exist before the wait, since its thread is what delivers the key. It is declared after
  // `keys` and destroyed first, so the terminal is restored by the time the caller gets the
  // action.
  ControlMode mode(keys, options.poll_key ? options.poll_key : terminal_key_poll());
  return rt.block_on(first_key(keys.get(), interrupt.get()));
}

base::Result<PairingControlAction> wait_pairing_control() {
  relay::runtime::Runtime rt(1, 1);
  return wait_pairing_control_on(rt);
}

}  // namespace velomink::tui::relay_pairing
