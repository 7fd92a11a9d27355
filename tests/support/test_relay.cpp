#include "support/test_relay.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace velomink::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string good_health_body() {
  return R"({"status":"ok","version":"0.9.0","protocol_version":1,"min_cli_version":"0.1.0"})";
}

namespace {

struct Outgoing {
  base::Bytes data;
  bool text = false;
  bool close = false;
  bool ping = false;              // a WebSocket ping, not a message
  bool close_in_order = false;    // a close frame, then TCP closed after the answer
  bool close_then_reset = false;  // a close frame, then TCP reset without waiting for the answer
};

// One WebSocket side of a room, whatever its stream.
struct Peer {
  std::string room;
  protocol::Role role = protocol::Role::Cli;
  std::optional<protocol::OuterFrame::Join> join;
  std::size_t app_index = 0;  // an app's place among the recorded app joins
  std::deque<Outgoing> queue;
  std::unique_ptr<asio::steady_timer> wake;
  bool closed = false;
  // Reading paused: the read loop waits on `unpause` before its next read.
  bool paused = false;
  std::unique_ptr<asio::steady_timer> unpause;
  // Slow to close: once the cli has ended its side, it is neither read nor closed any more.
  bool hold_close = false;
  std::function<void()> close_socket;

  void push(Outgoing o) {
    queue.push_back(std::move(o));
    wake->cancel();
  }
};

}  // namespace

struct TestRelay::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps the io thread running after the acceptor closes, until the relay is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  unsigned health_status = 200;
  std::string health_body = good_health_body();
  std::chrono::milliseconds health_delay{0};
  std::chrono::milliseconds handshake_delay{0};
  std::size_t health_count = 0;
  bool refuse = false;
  bool stall = false;
  bool hold_cli_close = false;
  std::size_t held_closes = 0;
  std::vector<base::Bytes> joins;
  std::vector<std::chrono::steady_clock::time_point> join_times;
  std::vector<base::Bytes> cli_msgs;
  std::vector<base::Bytes> app_join_msgs;
  std::vector<std::vector<base::Bytes>> app_msgs;
  std::size_t pings = 0;

  // Rooms and peers: touched on the io thread only.
  std::map<std::string, std::shared_ptr<Peer>> cli_of, app_of;
  std::shared_ptr<Peer> newest_cli;
  std::vector<std::weak_ptr<Peer>> all_peers;
  std::vector<std::function<void()>> closers;
  // The health and handshake delays under way, which the end of the relay cuts short: a
  // coroutine still waiting out its delay when the io thread stops would be a leaked frame.
  std::vector<std::weak_ptr<asio::steady_timer>> delays;
  bool closing = false;  // on the io thread: the relay is ending, no connection is served further

  // Waits out `delay` unless the relay ends first; whether the connection is still to be served.
  asio::awaitable<bool> delayed(std::chrono::milliseconds delay) {
    if (delay.count() > 0 && !closing) {
      auto t = std::make_shared<asio::steady_timer>(io, delay);
      delays.push_back(t);
      co_await t->async_wait(kNoThrow);
    }
    co_return !closing;
  }

  template <class T>
  T locked(T Impl::*field) const {
    std::lock_guard lock(mutex);
    return this->*field;
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // As a production relay would: forwarded frames are small and latency-bound.
      boost::system::error_code nodelay_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
      if (locked(&Impl::refuse)) {
        socket.close();
        continue;
      }
      if (locked(&Impl::stall)) {
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        closers.push_back([held] {
          boost::system::error_code e;
          held->close(e);
        });
        continue;
      }
      if (tls)
        asio::co_spawn(io, serve_tls(shared_from_this(), std::move(socket)), asio::detached);
      else
        asio::co_spawn(io, serve_plain(shared_from_this(), std::move(socket)), asio::detached);
    }
  }

  // (Coroutines as plain functions: g++ 12 mishandles closures kept in coroutine frames.)
  static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, tcp::socket s) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(s), *self->tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (hec) co_return;
    co_await self->serve(std::move(stream));
  }
  static asio::awaitable<void> serve_plain(std::shared_ptr<Impl> self, tcp::socket s) {
    co_await self->serve(beast::tcp_stream(std::move(s)));
  }

  template <class Ws>
  static asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<Peer> peer) {
    while (!peer->closed) {
      if (peer->queue.empty()) {
        co_await peer->wake->async_wait(kNoThrow);
        peer->wake->expires_at(asio::steady_timer::time_point::max());
        continue;
      }
      Outgoing o = std::move(peer->queue.front());
      peer->queue.pop_front();
      if (o.close) {
        boost::system::error_code e;
        beast::get_lowest_layer(*ws).socket().close(e);
        co_return;
      }
      if (o.close_in_order) {
        // Sends the close frame, waits for the cli's answer, then closes TCP.
        co_await ws->async_close(websocket::close_code::normal, kNoThrow);
        co_return;
      }
      if (o.close_then_reset) {
        // The close frame written by hand (Beast's own close would wait for the answer), then
        // the socket reset: the cli's answer meets a connection that is gone.
        static constexpr std::array<std::uint8_t, 4> kCloseNormal{0x88, 0x02, 0x03, 0xe8};
        co_await asio::async_write(ws->next_layer(), asio::buffer(kCloseNormal), kNoThrow);
        auto& socket = beast::get_lowest_layer(*ws).socket();
        boost::system::error_code e;
        socket.set_option(asio::socket_base::linger(true, 0), e);
        socket.close(e);
        co_return;
      }
      if (o.ping) {
        auto [pec] = co_await ws->async_ping({}, kNoThrow);
        if (pec) co_return;
        continue;
      }
      ws->text(o.text);
      auto [wec, wn] = co_await ws->async_write(asio::buffer(o.data), kNoThrow);
      if (wec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
    if (rec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await serve_ws(std::move(stream), std::move(req));
      co_return;
    }
    unsigned status;
    std::string body;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      ++health_count;
      status = health_status;
      body = health_body;
      delay = health_delay;
    }
    if (!co_await delayed(delay)) co_return;
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    if (status >= 300 && status < 400) res.set(http::field::location, "/elsewhere");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, kNoThrow);
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  template <class Stream>
  asio::awaitable<void> serve_ws(Stream stream, http::request<http::string_body> req) {
    auto target = boost::urls::parse_origin_form(req.target());
    std::string room, role;
    if (target) {
      for (auto p : target->params()) {
        if (p.key == "room_id") room = p.value;
        if (p.key == "role") role = p.value;
      }
    }
    if (!co_await delayed(locked(&Impl::handshake_delay))) co_return;
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    ws->read_message_max(64 * 1024 * 1024);
    auto [aec] = co_await ws->async_accept(req, kNoThrow);
    if (aec) co_return;
    ws->binary(true);

    auto peer = std::make_shared<Peer>();
    peer->room = room;
    peer->role = role == "app" ? protocol::Role::App : protocol::Role::Cli;
    peer->wake = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    peer->unpause = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    peer->close_socket = [ws] {
      boost::system::error_code e;
      beast::get_lowest_layer(*ws).socket().close(e);
    };
    all_peers.push_back(peer);
    closers.push_back(peer->close_socket);
    if (peer->role == protocol::Role::Cli) {
      newest_cli = peer;
      peer->hold_close = locked(&Impl::hold_cli_close);
    }

    asio::co_spawn(io, write_loop(ws, peer), asio::detached);

    beast::flat_buffer buffer;
    while (true) {
      while (peer->paused && !peer->closed) {
        co_await peer->unpause->async_wait(kNoThrow);
        peer->unpause->expires_at(asio::steady_timer::time_point::max());
      }
      if (peer->closed) break;
      if (peer->hold_close && co_await held_end_of_cli(*ws, peer)) break;
      auto [ec, n] = co_await ws->async_read(buffer, kNoThrow);
      if (ec) break;
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      base::Bytes msg(p, p + buffer.size());
      buffer.clear();
      if (!ws->got_binary()) continue;
      on_message(peer, std::move(msg));
    }
    peer->closed = true;
    peer->wake->cancel();
    peer->unpause->cancel();
    auto& slot = peer->role == protocol::Role::Cli ? cli_of[peer->room] : app_of[peer->room];
    if (slot == peer) slot.reset();
  }

  // Looks at what comes next from the cli without taking it: when it is the end of the cli's
  // side (a close frame, or the end of its TCP stream), the relay counts it and holds it, reading
  // nothing more and closing nothing, until the relay ends; true then. Over plain TCP only (the
  // bytes are looked at below TLS), and only once whatever the WebSocket had already read is
  // handled, which holds for a cli that sends nothing between its join and its end.
  template <class Ws>
  asio::awaitable<bool> held_end_of_cli(Ws& ws, const std::shared_ptr<Peer>& peer) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (wec || peer->closed) co_return false;
    std::uint8_t first = 0;
    boost::system::error_code pec;
    const std::size_t got = socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, pec);
    const bool ended = pec == asio::error::eof || (!pec && got == 0) ||
                       (!pec && got == 1 && (first & 0x0f) == 0x8);
    if (!ended) co_return false;
    {
      std::lock_guard lock(mutex);
      ++held_closes;
      changed.notify_all();
    }
    while (!peer->closed) {
      co_await peer->unpause->async_wait(kNoThrow);
      peer->unpause->expires_at(asio::steady_timer::time_point::max());
    }
    co_return true;
  }

  void on_message(const std::shared_ptr<Peer>& peer, base::Bytes msg) {
    if (!peer->join) {
      if (peer->role == protocol::Role::Cli) {
        std::lock_guard lock(mutex);
        joins.push_back(msg);
        join_times.push_back(std::chrono::steady_clock::now());
        changed.notify_all();
      } else {
        std::lock_guard lock(mutex);
        peer->app_index = app_join_msgs.size();
        app_join_msgs.push_back(msg);
        app_msgs.emplace_back();
      }
      auto frame = protocol::decode_frame(msg);
      if (!frame || !frame->is<protocol::OuterFrame::Join>()) {
        send_error(peer, "expected join frame");
        return;
      }
      peer->join = *frame->get_if<protocol::OuterFrame::Join>();
      auto& mine = peer->role == protocol::Role::Cli ? cli_of[peer->room] : app_of[peer->room];
      mine = peer;
      auto other = peer->role == protocol::Role::Cli ? app_of[peer->room] : cli_of[peer->room];
      if (other && other->join) {
        announce(other, *peer->join);
        announce(peer, *other->join);
      }
      return;
    }
    if (peer->role == protocol::Role::Cli) {
      std::lock_guard lock(mutex);
      cli_msgs.push_back(msg);
      changed.notify_all();
    } else {
      std::lock_guard lock(mutex);
      app_msgs[peer->app_index].push_back(msg);
    }
    auto other = peer->role == protocol::Role::Cli ? app_of[peer->room] : cli_of[peer->room];
    if (other) other->push({std::move(msg)});
  }

  // A ping to the newest cli connection every `every`, as long as the relay lives.
  static asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self,
                                         std::chrono::milliseconds every) {
    auto timer = std::make_shared<asio::steady_timer>(self->io);
    // Shutting the relay down ends the loop.
    self->closers.push_back([timer] { timer->cancel(); });
    while (self->work) {
      timer->expires_after(every);
      auto [ec] = co_await timer->async_wait(kNoThrow);
      if (ec || !self->work) co_return;
      if (self->newest_cli && !self->newest_cli->closed)
        self->newest_cli->push({{}, false, false, true});
      std::lock_guard lock(self->mutex);
      ++self->pings;
    }
  }

  static void announce(const std::shared_ptr<Peer>& to, const protocol::OuterFrame::Join& j) {
    protocol::OuterFrame f{protocol::OuterFrame::PeerJoined{
        j.role, j.device_pubkey, j.pairing_token_proof, j.connection_salt}};
    to->push({*protocol::encode_frame(f)});
  }

  static void send_error(const std::shared_ptr<Peer>& to, std::string message) {
    protocol::OuterFrame f{protocol::OuterFrame::Error{std::move(message), std::nullopt}};
    to->push({*protocol::encode_frame(f)});
  }
};

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_shared<Impl>()) {
  if (!options.cert_pem.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestRelay::~TestRelay() {
  // Close every connection and let each coroutine end on its own: a frame left pending in a
  // stopped io_context would keep the relay alive through its reference (a leak). What still
  // runs after a grace time is stopped; the grace time is generous, as a loaded machine may take
  // a while to run the ends, and the wait is over as soon as they have run.
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code e;
    impl->acceptor.close(e);
    impl->closing = true;
    for (auto& weak : impl->delays)
      if (auto t = weak.lock()) t->cancel();
    for (auto& c : impl->closers) c();
    impl->closers.clear();
    for (auto& weak : impl->all_peers) {
      if (auto peer = weak.lock()) {
        peer->closed = true;
        peer->wake->cancel();
        peer->unpause->cancel();
      }
    }
    impl->newest_cli.reset();
    impl->cli_of.clear();
    impl->app_of.clear();
    impl->work.reset();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->io.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestRelay::port() const {
  return impl_->port;
}

std::string TestRelay::url() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port);
}

void TestRelay::stop() {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [impl = impl_, &done] {
    boost::system::error_code e;
    impl->acceptor.close(e);
    for (auto& c : impl->closers) c();
    impl->closers.clear();
    done.set_value();
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
}

void TestRelay::set_health(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->health_status = status;
  impl_->health_body = std::move(body);
}
void TestRelay::set_health_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->health_delay = delay;
}
std::size_t TestRelay::health_requests() const {
  return impl_->locked(&Impl::health_count);
}
void TestRelay::set_refuse(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse = on;
}
void TestRelay::set_stall(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = on;
}
void TestRelay::set_cli_close_held(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold_cli_close = on;
}
bool TestRelay::wait_for_held_cli_closes(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->held_closes >= count; });
}
void TestRelay::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake_delay = delay;
}

std::vector<base::Bytes> TestRelay::cli_joins() const {
  return impl_->locked(&Impl::joins);
}
std::vector<std::chrono::steady_clock::time_point> TestRelay::cli_join_times() const {
  return impl_->locked(&Impl::join_times);
}
bool TestRelay::wait_for_cli_joins(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->joins.size() >= count; });
}
std::vector<base::Bytes> TestRelay::cli_messages() const {
  return impl_->locked(&Impl::cli_msgs);
}
bool TestRelay::wait_for_cli_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->cli_msgs.size() >= count; });
}

std::vector<base::Bytes> TestRelay::app_joins() const {
  return impl_->locked(&Impl::app_join_msgs);
}

std::vector<base::Bytes> TestRelay::app_messages(std::size_t app_index) const {
  std::lock_guard lock(impl_->mutex);
  return app_index < impl_->app_msgs.size() ? impl_->app_msgs[app_index]
                                            : std::vector<base::Bytes>{};
}

void TestRelay::replay_app_join(std::size_t app_index) {
  const std::vector<base::Bytes> recorded = app_joins();
  if (app_index >= recorded.size()) return;
  auto frame = protocol::decode_frame(recorded[app_index]);
  if (!frame || !frame->is<protocol::OuterFrame::Join>()) return;
  const auto join = *frame->get_if<protocol::OuterFrame::Join>();
  asio::post(impl_->io, [impl = impl_, join] {
    if (impl->newest_cli) Impl::announce(impl->newest_cli, join);
  });
}

void TestRelay::close_cli_in_order() {
  asio::post(impl_->io, [impl = impl_] {
    if (impl->newest_cli) impl->newest_cli->push({{}, false, false, false, true});
  });
}

void TestRelay::close_cli_then_reset() {
  asio::post(impl_->io, [impl = impl_] {
    if (!impl->newest_cli) return;
    Outgoing o;
    o.close_then_reset = true;
    impl->newest_cli->push(std::move(o));
  });
}

void TestRelay::close_cli() {
  asio::post(impl_->io, [impl = impl_] {
    if (impl->newest_cli) impl->newest_cli->push({{}, false, true});
  });
}

void TestRelay::send_to_cli(base::Bytes message, bool text) {
  asio::post(impl_->io, [impl = impl_, m = std::move(message), text]() mutable {
    if (impl->newest_cli) impl->newest_cli->push({std::move(m), text, false});
  });
}

void TestRelay::set_cli_read_paused(bool on) {
  asio::post(impl_->io, [impl = impl_, on] {
    if (on) {
      if (impl->newest_cli) impl->newest_cli->paused = true;
      return;
    }
    for (auto& weak : impl->all_peers) {
      if (auto peer = weak.lock(); peer && peer->paused) {
        peer->paused = false;
        peer->unpause->cancel();
      }
    }
  });
}

void TestRelay::drop_paused_cli() {
  asio::post(impl_->io, [impl = impl_] {
    for (auto& weak : impl->all_peers) {
      if (auto peer = weak.lock(); peer && peer->paused && !peer->closed) {
        peer->closed = true;
        peer->close_socket();
        peer->wake->cancel();
        peer->unpause->cancel();
      }
    }
  });
}

void TestRelay::start_cli_pings(std::chrono::milliseconds every) {
  asio::post(impl_->io, [impl = impl_, every] {
    asio::co_spawn(impl->io, Impl::ping_loop(impl, every), asio::detached);
  });
}

std::size_t TestRelay::cli_pings() const {
  return impl_->locked(&Impl::pings);
}

void TestRelay::send_frame_to_cli(const protocol::OuterFrame& frame) {
  send_to_cli(*protocol::encode_frame(frame));
}

}  // namespace velomink::test_support
