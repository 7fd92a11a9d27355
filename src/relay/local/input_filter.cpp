#include "relay/local/input_filter.hpp"

#include <algorithm>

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

// An ESC with nothing after it yet, or only "[": the Escape key (and "[") once it has waited.
bool is_lone_esc(std::string_view carried) {
  return carried == "\x1b" || carried == "\x1b[";
}

}  // namespace

bool LocalInputFilter::pending_is_lone_esc() const {
  return is_lone_esc(pending_);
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
  const auto due = carry_deadline();
  if (!due || clock_->steady_now() < *due) return out;
  const TimePoint since = pending_since_;
  std::string carried;
  carried.swap(pending_);
  if (is_lone_esc(carried)) {
    out.bytes = std::move(carried);  // the Escape key (and "[")
    return out;
  }
  // ESC followed by the opener was Alt with that key: the ESC alone, then the rest in turn.
  out.bytes += '\x1b';
  walk(std::string_view(carried).substr(1), out, since, 0, Walk::Released);
  return out;
}

InputFilterOutput LocalInputFilter::filter(std::string_view bytes) {
  InputFilterOutput out = take_expired_carry();
  if (pending_.empty()) {
    walk(bytes, out, clock_->steady_now());
    return out;
  }
  // A carried sequence grows in place, and its terminator is looked for only in what is new:
  // an answer that comes a byte at a time costs what it costs whole.
  pending_.append(bytes);
  work_.swap(pending_);
  pending_.clear();
  walk(work_, out, clock_->steady_now(), carry_looked_);
  work_.clear();
  return out;
}

void LocalInputFilter::walk(std::string_view d, InputFilterOutput& out, TimePoint at,
                            std::size_t carried_looked, Walk mode) {
  out.bytes.reserve(out.bytes.size() + d.size() - std::min(carried_looked, d.size()));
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
      esc::count_looked(&looked_, j - i);
      out.bytes.append(d.substr(i, j - i));
      i = j;
      continue;
    }
    // Only a carried sequence, at 0, has been looked at before.
    const std::size_t from = i == 0 ? carried_looked : 0;
    const char c = i + 1 < d.size() ? d[i + 1] : '\0';
    std::optional<std::size_t> next;
    if (i + 1 == d.size()) {
      // a lone ESC: carried
    } else if (is_string_opener(c) && mode == Walk::Released) {
      // Inside a released string no string ends (its end was looked for to the last byte), and
      // one opened there has waited as long: Alt with that key too.
      out.bytes += '\x1b';
      ++i;
      continue;
    } else if (is_string_opener(c)) {
      if (const auto end = esc::string_end(d, i, from, &looked_)) next = end->end;  // dropped whole
    } else if (c == '[') {
      if (const auto f = esc::csi_final(d, i, from, &looked_)) {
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
    // incomplete at the end of the read, and looked at to its end
    const std::string_view rest = d.substr(i);
    if (rest.size() > esc::kMaxCarry || (mode == Walk::Released && is_lone_esc(rest))) {
      out.bytes.append(rest);  // past the bound, or an Escape key that has waited its delay
    } else if (i == 0 && d.data() == work_.data()) {
      pending_.swap(work_);  // the carried sequence, grown: kept without a copy
      pending_since_ = at;
      carry_looked_ = rest.size();
    } else {
      pending_.assign(rest);
      pending_since_ = at;
      carry_looked_ = rest.size();
    }
    break;
  }
}

}  // namespace velomink::relay::local::input_filter
