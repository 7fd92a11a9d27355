#include "relay/log/velomink_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/store_file.hpp"

namespace velomink::relay {

base::Status create_private_dir(const std::filesystem::path& dir) {
  const auto failed = [&](int err) {
    return base::fail(base::Error(std::strerror(err))
                          .context("failed to create " + cli::store_file::display(dir)));
  };
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  if (::mkdir(dir.c_str(), kVelominkDirMode) != 0) {
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failed(err);
  }
  return {};
}

base::Status write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::fail(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::fail(std::strerror(errno));
  return {};
}

}  // namespace velomink::relay
