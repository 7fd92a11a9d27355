/*
 * Gives tests files in a unique directory, reachable through file URLs, and an HTTP server that
 * counts the requests for each path. The test thread registers routes and hands out URLs, while
 * one worker thread accepts a connection, reads the request up to the blank line and sends the
 * answer. Routes and hit counts are shared between the two threads under one mutex. A pipe tells
 * the worker to stop: the destructor writes to it, and each poll the worker makes also watches it.
 */
#pragma once
// Helpers of the update tests: a temporary directory, files, and a small HTTP server on
// 127.0.0.1 that serves fixed answers, redirects, cut-short bodies and stalls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace velomink::update::testing {

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& contents) {
  // The stream is a temporary, closed at the end of this statement, so the contents can be read
  // back as soon as the function returns. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << contents;
}

inline std::string file_url(const std::filesystem::path& p) {
  return "file://" + p.string();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm-update-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken permissions away from the directory, which would keep its entries from
    // being removed. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Answers one request per connection, one connection at a time.
class HttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;                       // a redirect when set
    std::size_t cut_after = std::string::npos;  // body bytes sent before closing early
    bool stall = false;                         // never answer

    static Route ok(std::string body, int status = 200) {
      Route r;
      r.status = status;
      r.body = std::move(body);
      return r;
    }
    static Route redirect(std::string to) {
      Route r;
      r.status = 302;
      r.location = std::move(to);
      return r;
    }
    // Content-Length still announces the full body. With 100 bytes and `sent` at 40, the client is
    // promised 100 and sees the connection close after 40.
    static Route cut_short(std::string body, std::size_t sent) {
      Route r = ok(std::move(body));
      r.cut_after = sent;
      return r;
    }
    static Route stalling() {
      Route r;
      r.stall = true;
      return r;
    }
  };

  // Listens on `address`, an IPv4 address of this machine (127.0.0.2 is not one the update
  // rules count as this machine's, though it is one).
  explicit HttpServer(std::string address = "127.0.0.1") : address_(std::move(address)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname below reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    // Started last, because the worker uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // The byte is never read, so the pipe stays readable and every later wait sees the stop too.
    // The join comes before the closes because the worker still uses these descriptors.
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // The worker holds `this`, so the object has to stay where it is.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  [[nodiscard]] int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Asking for a path that was never requested inserts a 0, which is why this method is not
    // const.
    return hits_[path];
  }

 private:
  // Waits for `fd` to be readable; false when the server is stopping.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // There is no timeout, and a failed poll, such as one interrupted by a signal, is repeated. If
    // both descriptors are ready, stopping wins.
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  static void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    while (wait_readable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      bool open = true;
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(fd)) {
          open = false;
          break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (open) answer(fd, request);
      ::close(fd);
    }
  }

  void answer(int fd, const std::string& request) {
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    // For "GET /cli.json HTTP/1.1" the spaces are at 3 and 13, so this takes 9 characters from 4:
    // "/cli.json". A query string would be part of the path.
    const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    {
      // The route is copied under the lock and answered after its release, so a stalled answer
      // does not block route() or hits(). Unknown paths are counted as well.
      std::lock_guard lock(mutex_);
      ++hits_[path];
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        r.status = 404;
        r.body = "not found";
      } else {
        r = it->second;
      }
    }
    if (r.stall) {
      // Returns only once the destructor writes to the pipe. Until then no other connection is
      // served.
      wait_readable(stop_[0]);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    send_all(fd, head + r.body.substr(0, r.cut_after));
  }

  std::string address_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace velomink::update::testing
