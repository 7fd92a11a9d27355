#pragma once
// Where the input side of a session writes its log lines: the session log in production, a
// recorder in tests.

#include <functional>
#include <string_view>

namespace velomink::relay::session {

using SessionLogFn = std::function<void(std::string_view level, std::string_view line)>;

}  // namespace velomink::relay::session
