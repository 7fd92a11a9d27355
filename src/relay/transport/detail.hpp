#pragma once
// Shared pieces of the transport translation units (Asio, no Beast, no OpenSSL). Included only
// by src/relay/transport/*.cpp; the TLS helpers are in tls.hpp.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "relay/runtime/async.hpp"

namespace velomink::relay::transport::detail {

namespace asio = boost::asio;
using runtime::Millis;
using runtime::Task;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Where a ws(s) or http(s) address leads.
struct Endpoint {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query, at least "/"
};

// `secure_scheme` / `plain_scheme`: "wss"/"ws" or "https"/"http".
base::Result<Endpoint> parse_endpoint(std::string_view url, std::string_view plain_scheme,
                                      std::string_view secure_scheme);

enum class Ended : std::uint8_t { Done, TimedOut, Cancelled };

template <class R>
struct GuardedState {
  explicit GuardedState(asio::any_io_executor ex)
      : ready(std::move(ex), asio::steady_timer::time_point::max()) {}
  std::optional<R> result;
  bool timed_out = false;
  asio::steady_timer ready;
  asio::cancellation_signal stop_watchdog;
};

// (Plain functions rather than capturing lambdas, and no operator races: g++ 12 mishandles
// closures and temporaries kept in coroutine frames.)
template <class R>
Task<void> run_and_deliver(std::function<Task<R>()> op, std::shared_ptr<GuardedState<R>> state,
                           asio::any_io_executor caller) {
  R r = co_await op();
  asio::dispatch(caller, [state, r = std::move(r)]() mutable {
    state->result = std::move(r);
    state->ready.cancel();
  });
}

template <class R>
Task<void> watchdog(std::shared_ptr<GuardedState<R>> state, const runtime::Sleeper* sleeper,
                    Millis limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = sleeper->sleep(limit);
  const bool elapsed = co_await std::move(wait);
  if (!elapsed || state->result) co_return;
  state->timed_out = true;
  state->ready.cancel();
}

template <class R>
Task<void> wait_delivered(std::shared_ptr<GuardedState<R>> state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!state->result && !state->timed_out) {
    co_await state->ready.async_wait(kNoThrow);
    const bool stop = co_await runtime::cancelled();
    if (stop) co_return;
  }
}

// Runs `op` on `op_executor`, detached from the caller, and waits for its value, for the time
// limit, or for the caller to be cancelled; in the last two cases `abort` (run on
// `op_executor`) stops the operation and its value is dropped. Cancellation of the caller thus
// never depends on the operation supporting it.
template <class R>
Task<std::pair<Ended, std::optional<R>>> guarded(asio::any_io_executor op_executor,
                                                 std::function<Task<R>()> op,
                                                 std::function<void()> abort,
                                                 const runtime::Sleeper* sleeper,
                                                 std::optional<Millis> limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto caller = co_await asio::this_coro::executor;
  auto state = std::make_shared<GuardedState<R>>(caller);
  asio::co_spawn(op_executor, run_and_deliver<R>(std::move(op), state, caller), asio::detached);
  if (limit) {
    asio::co_spawn(caller, watchdog<R>(state, sleeper, *limit),
                   asio::bind_cancellation_slot(state->stop_watchdog.slot(), asio::detached));
  }
  auto delivered = wait_delivered<R>(state);
  co_await std::move(delivered);
  if (limit) state->stop_watchdog.emit(asio::cancellation_type::terminal);
  if (state->result) co_return std::pair{Ended::Done, std::move(state->result)};
  asio::dispatch(op_executor, std::move(abort));
  const bool was_cancelled = !state->timed_out;
  co_return std::pair{was_cancelled ? Ended::Cancelled : Ended::TimedOut, std::optional<R>{}};
}

}  // namespace velomink::relay::transport::detail
