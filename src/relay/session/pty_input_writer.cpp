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
      base::Status written = cells->pty_writer.with(
          [&](pty::PtyWriter& w) { return w.write_all(job.bytes, &shared->stop_pipe); });
      if (auto done = job.done.lock()) done->try_send(boost::system::error_code{}, std::move(written));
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
