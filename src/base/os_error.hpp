#pragma once
// Errors of the operating system as values.

#include <string_view>

#include "base/error.hpp"

namespace velomink::base {

// The error for an errno value: the system's text and the number, e.g.
// "No such file or directory (os error 2)"; its os_code() is `err`.
Error os_error(int err);
// os_error(errno) wrapped in `what` (`what` empty: no wrapper).
Error last_os_error(std::string_view what = {});

}  // namespace velomink::base
