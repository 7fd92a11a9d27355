#include "relay/local/device_attributes.hpp"

#include <cstring>

#include "relay/local/escape_scan.hpp"

namespace velomink::relay::local::device_attributes {
namespace {

namespace esc = escape_scan;

constexpr char kEsc = static_cast<char>(esc::kEsc);
constexpr char kBel = static_cast<char>(esc::kBel);
constexpr std::string_view kTmuxBody = "tmux;";

// The parameters a device-attribute query may still have once more bytes come.
bool query_parameters(std::string_view p) {
  return p.empty() || p == "0" || p == ">" || p == ">0";
}

// The index of the first of `a` or `b` at or after `from`, or s.size().
std::size_t find_either(std::string_view s, std::size_t from, char a, char b) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return s.size();
}

std::size_t find_esc(std::string_view s, std::size_t from) {
  if (from >= s.size()) return s.size();
  const void* p = std::memchr(s.data() + from, kEsc, s.size() - from);
  return p == nullptr ? s.size() : static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
}

}  // namespace

void QueryFilter::escape_byte(char c, std::string& out, std::string& answers) {
  if (c == '[') {
    held_ += c;
    state_ = State::csi_candidate;
    return;
  }
  if (c == kEsc) {  // the first ESC stands alone; the second may begin a query
    out += held_;
    return;
  }
  held_.clear();
  if (c == 'Z') {  // DECID asks for the primary device attributes too
    answers += kPrimaryAnswer;
    state_ = State::ground;
    return;
  }
  out += kEsc;
  out += c;
  if (c == 'P' || c == ']' || c == '^' || c == '_' || c == 'X') {
    tmux_matched_ = c == 'P' ? 0 : -1;
    state_ = State::string;
  } else {
    state_ = State::ground;
  }
}

void QueryFilter::candidate_byte(char c, std::string& out, std::string& answers) {
  const std::string_view params = std::string_view(held_).substr(2);
  if (esc::is_final_byte(static_cast<std::uint8_t>(c))) {
    const bool primary = params.empty() || params == "0";
    if (c == 'c' && primary) {
      answers += kPrimaryAnswer;
    } else if (c != 'c') {
      out += held_;
      out += c;
    }  // else a secondary query: taken out, unanswered
    held_.clear();
    state_ = State::ground;
    return;
  }
  std::string more(params);
  more += c;
  if (query_parameters(more)) {
    held_ += c;
    return;
  }
  out += held_;
  held_.clear();
  if (c == kEsc) {  // an ESC cuts a control sequence short and begins the next one
    held_ = c;
    state_ = State::escape;
    return;
  }
  out += c;
  state_ = State::csi;
}

void QueryFilter::filter(std::string_view bytes, std::string& out, std::string& answers) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
      case State::ground: {
        const std::size_t at = find_esc(bytes, i);
        out.append(bytes.substr(i, at - i));
        if (at == bytes.size()) return;
        held_ = kEsc;
        state_ = State::escape;
        i = at + 1;
        break;
      }
      case State::escape:
        escape_byte(bytes[i++], out, answers);
        break;
      case State::csi_candidate:
        candidate_byte(bytes[i++], out, answers);
        break;
      case State::csi: {
        const char c = bytes[i++];
        if (c == kEsc) {
          held_ = c;
          state_ = State::escape;
          break;
        }
        out += c;
        if (esc::is_final_byte(static_cast<std::uint8_t>(c))) state_ = State::ground;
        break;
      }
      case State::string: {
        if (tmux_matched_ >= 0) {
          // A DCS body that begins with "tmux;" is a passthrough, known by its fifth byte.
          const char c = bytes[i];
          if (c == kTmuxBody[static_cast<std::size_t>(tmux_matched_)]) {
            out += c;
            ++i;
            if (static_cast<std::size_t>(++tmux_matched_) == kTmuxBody.size()) {
              tmux_matched_ = -1;
              state_ = State::passthrough;
            }
            break;
          }
          tmux_matched_ = -1;
        }
        const std::size_t at = find_either(bytes, i, kEsc, kBel);
        out.append(bytes.substr(i, at - i));
        if (at == bytes.size()) return;
        out += bytes[at];
        state_ = bytes[at] == kBel ? State::ground : State::string_escape;
        i = at + 1;
        break;
      }
      case State::string_escape: {
        const char c = bytes[i++];
        out += c;
        if (c == '\\' || c == kBel) {
          state_ = State::ground;
        } else if (c != kEsc) {
          state_ = State::string;  // an ESC with any other byte belongs to the string
        }
        break;
      }
      case State::passthrough: {
        const std::size_t at = find_esc(bytes, i);
        out.append(bytes.substr(i, at - i));
        if (at == bytes.size()) return;
        out += kEsc;
        state_ = State::passthrough_esc;
        i = at + 1;
        break;
      }
      case State::passthrough_esc: {
        const char c = bytes[i++];
        out += c;
        state_ = c == '\\' ? State::ground : State::passthrough;  // else a doubled ESC
        break;
      }
    }
  }
}

}  // namespace velomink::relay::local::device_attributes
