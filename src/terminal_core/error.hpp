#pragma once
// The mirror's one error: a message text, raised when a snapshot, row or patch cannot be made
// to fit the relay budget.

#include <expected>
#include <string>

#include "base/error.hpp"

namespace velomink::terminal_core {

struct TerminalWireError {
  std::string message;

  // Display form: the message alone.
  [[nodiscard]] const std::string& display() const { return message; }
  // Debug form: TerminalWireError { message: "..." }.
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] base::Error to_error() const { return base::Error(message); }

  bool operator==(const TerminalWireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, TerminalWireError>;

inline std::unexpected<TerminalWireError> wire_fail(std::string message) {
  return std::unexpected(TerminalWireError{std::move(message)});
}

// The error texts.
inline constexpr const char* kOpExceedsBudget =
    "single terminal patch operation exceeds relay budget";
inline constexpr const char* kScrollbackRowExceedsBudget =
    "single terminal scrollback row exceeds relay budget";
inline constexpr const char* kScreenRowExceedsBudget =
    "single terminal screen row exceeds relay budget";
inline constexpr const char* kSnapshotExceedsBudgetPrefix =
    "terminal bootstrap snapshot exceeds relay budget: ";
inline constexpr const char* kRowIndexOutOfRange =
    "terminal screen row index exceeds protocol range";

// A text in the quoted debug form: quotes and backslashes escaped, controls as \n, \r, \t or
// \u{..}.
std::string debug_quoted(const std::string& text);

}  // namespace velomink::terminal_core
