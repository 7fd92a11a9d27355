#include "relay/session/pty_input_writer.hpp"

#include <pthread.h>

#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velomink::relay::session {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, base::Status)>;

struct PtyInputWriter::Job {
  base::Bytes bytes;
  // Only a weak hold: the last owner of an I/O object must be the runtime's side.
  std::weak_ptr<Done> done;
};

struct PtyInputWriter::Shared {
  explicit Shared(base::StopPipe s) : stop_pipe(std::move(s)) {}
  base::StopPipe stop_pipe;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stopping = false;
};

namespace {

// Writes what fits under the `pty_writer` lock and waits for room without it: a child that
// reads nothing would otherwise keep every other writer into the PTY (the keyboard thread, the
// answers to the child's terminal queries) waiting for as long as it does not read.
base::Status write_whole(PtyCells& cells, base::ByteView bytes, const base::StopPipe& stop) {
  const int fd = cells.pty_writer.with([](pty::PtyWriter& w) { return w.fd(); });
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n =
        cells.pty_writer.with([&](pty::PtyWriter& w) { return w.write_some(bytes.subspan(done)); });
    if (!n) return std::unexpected(std::move(n).error());
    done += *n;
    if (done == bytes.size() || *n > 0) continue;
    // A wait on readiness alone may never end (see pty::kWriteRecheck): look again regularly.
    auto w = base::wait_fd(fd, /*for_write=*/true, &stop, pty::kWriteRecheck);
    if (!w) return std::unexpected(std::move(w).error());
    if (*w == base::WaitOutcome::Stopped) return base::fail("write stopped");
    if (*w == base::WaitOutcome::HungUp)
      return base::fail("the other side of the descriptor has closed");
  }
  return {};
}

}  // namespace

PtyInputWriter::~PtyInputWriter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PtyInputWriter::stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  shared_->stop_pipe.stop();
}

base::Status PtyInputWriter::start() {
  auto pipe = base::StopPipe::create();
  if (!pipe) return std::unexpected(std::move(pipe).error());
  shared_ = std::make_shared<Shared>(std::move(*pipe));
  thread_ = std::thread([shared = shared_, cells = cells_] {
    ::pthread_setname_np(::pthread_self(), "vm-pty-input");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        if (shared->stopping) return;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
      }
      base::Status written = write_whole(*cells, job.bytes, shared->stop_pipe);
      if (auto done = job.done.lock())
        done->try_send(boost::system::error_code{}, std::move(written));
    }
  });
  return {};
}

runtime::Task<base::Status> PtyInputWriter::write(base::Bytes bytes) {
  if (!shared_) {
    if (auto started = start(); !started) co_return started;
  }
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) co_return base::fail("write stopped");
    shared_->jobs.push_back(Job{std::move(bytes), done});
  }
  shared_->cv.notify_one();
  auto receive = done->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, status] = co_await std::move(receive);
  if (ec) co_return base::fail("write abandoned");
  co_return std::move(status);
}

}  // namespace velomink::relay::session
