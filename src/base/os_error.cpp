#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velomink::base {

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, err)).with_os_code(err);
}

Error last_os_error(std::string_view what) {
  Error e = os_error(errno);
  if (what.empty()) return e;
  return std::move(e).context(std::string(what));
}

}  // namespace velomink::base
