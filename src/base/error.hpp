#pragma once
// Errors are values: a chain of messages, outermost first. A Result<T> is either a T or an
// Error; `.context("...")` wraps an error in a new outer message, keeping the old ones as causes.
// What a caller branches on travels beside the text as values (the errno of the system call that
// failed, a kind), so that rewording a message never changes a decision.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velomink::base {

// What a caller may decide by, beyond "it failed".
enum class ErrorKind : std::uint8_t {
  Unspecified,
  // The value handed in can never be carried (it cannot be encoded, or encoded it is too large):
  // the same value fails the same way again, and the refusal came before any state was used.
  Unsendable,
  // The peer ended the connection in order (a closing handshake), as opposed to a failure.
  ClosedByPeer,
  // This side ended the connection itself; what was still pending on it fails with this.
  ClosedHere,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error: `outer` becomes the message, the old chain its causes.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e;
    e.os_code_ = os_code_;
    e.kind_ = kind_;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The errno of the failed system call this error came from (wrappers keep it), 0 for none.
  [[nodiscard]] int os_code() const { return os_code_; }
  [[nodiscard]] Error with_os_code(int err) && {
    os_code_ = err;
    return std::move(*this);
  }
  // The kind this error was made with (wrappers keep it).
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // The outermost message.
  [[nodiscard]] const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // All messages, outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // The causes: every message but the outermost.
  [[nodiscard]] std::vector<std::string> causes() const {
    return chain_.size() <= 1 ? std::vector<std::string>{}
                              : std::vector<std::string>(chain_.begin() + 1, chain_.end());
  }

  // The outer message, then (when there are causes) a blank line, "Caused by:" and each cause
  // on its own indented line, numbered from 0 when there are two or more. These renderings are
  // where a chain reaches a terminal or a log, so each message is cleaned of control
  // characters there (its line breaks kept): a message may quote a relay's frame or a path.
  [[nodiscard]] std::string debug_string() const;
  // The whole top-level report: "Error: " + debug_string() + "\n".
  [[nodiscard]] std::string report() const { return "Error: " + debug_string() + "\n"; }
  // Outer message and causes joined by ": " on one line (for log lines).
  [[nodiscard]] std::string one_line() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int os_code_ = 0;
  ErrorKind kind_ = ErrorKind::Unspecified;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// Adds an outer message to a failed result; passes a success through.
template <class T>
Result<T> context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r).error().context(std::move(outer)));
  return r;
}

}  // namespace velomink::base

// VM_TRY(expr): evaluates a Result; on error returns it from the enclosing function (which must
// return a Result or Status), else yields the value. VM_TRY_VOID for Status. (A GNU statement
// expression; g++ and clang both have it, __extension__ keeps -Wpedantic quiet.)
#define VM_TRY(expr)                                                      \
  __extension__({                                                         \
    auto vm_try_r_ = (expr);                                              \
    if (!vm_try_r_) return std::unexpected(std::move(vm_try_r_).error()); \
    std::move(vm_try_r_).value();                                         \
  })
#define VM_TRY_VOID(expr)                                                 \
  do {                                                                    \
    auto vm_try_r_ = (expr);                                              \
    if (!vm_try_r_) return std::unexpected(std::move(vm_try_r_).error()); \
  } while (0)
