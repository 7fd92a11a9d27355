#include "relay/local/input_filter.hpp"

#include "relay/local/escape_scan.hpp"

namespace velomink::relay::local::input_filter {
namespace {

namespace esc = escape_scan;

bool is_terminal_answer(std::string_view seq) {
  if (seq == "\x1b[I" || seq == "\x1b[O") return true;  // focus in, focus out
  const char f = seq.back();
  const std::string_view p = seq.substr(2, seq.size() - 3);
  if (p.empty()) return false;
  const auto only = [&](std::string_view allowed) {
    for (char c : p) {
      if (!((c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos)) return false;
    }
    return true;
  };
  switch (f) {
    case 'c':
      return p.front() == '>' || p.front() == '?';  // device attributes
    case 't':
      return only(";");  // window reports
    case 'x':
      return only(" !\"$';>?");  // terminal parameters
    case 'y':
      return p.front() == '?';  // DEC private mode reports
    default:
      return false;
  }
}

bool is_string_opener(char c) {
  return c == 'P' || c == ']' || c == '^' || c == '_';  // DCS, OSC, PM, APC
}

}  // namespace

bool LocalInputFilter::pending_is_lone_esc() const {
  return pending_ == "\x1b" || pending_ == "\x1b[";
}

bool LocalInputFilter::pending_is_string() const {
  return pending_.size() >= 2 && is_string_opener(pending_[1]);
}

std::optional<LocalInputFilter::TimePoint> LocalInputFilter::lone_esc_deadline() const {
  if (!pending_is_lone_esc()) return std::nullopt;
  return pending_since_ + kLoneEscDelay;
}

std::string LocalInputFilter::take_expired_lone_esc() {
  const auto deadline = lone_esc_deadline();
  if (!deadline || clock_->steady_now() < *deadline) return {};
  std::string out;
  out.swap(pending_);
  return out;
}

std::optional<LocalInputFilter::TimePoint> LocalInputFilter::carry_deadline() const {
  if (!pending_is_lone_esc() && !pending_is_string()) return std::nullopt;
  return pending_since_ + kLoneEscDelay;
}

InputFilterOutput LocalInputFilter::take_expired_carry() {
  InputFilterOutput out;
  // Filtering a released string again may carry its last bytes anew (an ESC, or a string
  // opened inside it), received at the same moment and so already due.
  for (auto due = carry_deadline(); due && clock_->steady_now() >= *due; due = carry_deadline()) {
    const bool lone = pending_is_lone_esc();
    const TimePoint since = pending_since_;
    std::string carried;
    carried.swap(pending_);
    if (lone) {
      out.bytes += carried;  // the Escape key (and "[")
      continue;
    }
    // ESC followed by the opener was Alt with that key: the ESC alone, then the rest in turn.
    out.bytes += '\x1b';
    walk(std::string_view(carried).substr(1), out, since);
  }
  return out;
}

InputFilterOutput LocalInputFilter::filter(std::string_view bytes) {
  InputFilterOutput out = take_expired_carry();
  std::string_view d = bytes;
  if (!pending_.empty()) {
    work_.swap(pending_);
    pending_.clear();
    work_.append(bytes);
    d = work_;
  }
  walk(d, out, clock_->steady_now());
  work_.clear();
  return out;
}

void LocalInputFilter::walk(std::string_view d, InputFilterOutput& out, TimePoint at) {
  out.bytes.reserve(out.bytes.size() + d.size());
  std::size_t i = 0;
  while (i < d.size()) {
    const auto b = static_cast<std::uint8_t>(d[i]);
    if (b == esc::kBel) {
      ++out.bel_count;
      ++i;
      continue;
    }
    if (b != esc::kEsc) {
      std::size_t j = i + 1;
      while (j < d.size() && d[j] != '\x1b' && d[j] != '\x07') ++j;
      out.bytes.append(d.substr(i, j - i));
      i = j;
      continue;
    }
    const char c = i + 1 < d.size() ? d[i + 1] : '\0';
    std::optional<std::size_t> next;
    if (i + 1 == d.size()) {
      // a lone ESC: carried
    } else if (is_string_opener(c)) {
      if (const auto end = esc::string_end(d, i)) next = end->end;  // dropped whole
    } else if (c == '[') {
      if (const auto f = esc::csi_final(d, i)) {
        const std::string_view seq = d.substr(i, *f + 1 - i);
        if (!is_terminal_answer(seq)) out.bytes.append(seq);
        next = *f + 1;
      }
    } else {
      out.bytes += '\x1b';  // Alt-modified keys and ESC O keys: the next byte stands alone
      ++i;
      continue;
    }
    if (next) {
      i = *next;
      continue;
    }
    // incomplete at the end of the read
    const std::string_view rest = d.substr(i);
    if (rest.size() > esc::kMaxCarry) {
      out.bytes.append(rest);
    } else {
      pending_.assign(rest);
      pending_since_ = at;
    }
    break;
  }
}

}  // namespace velomink::relay::local::input_filter
