#include "vt/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velomink::vt {
namespace {

enum class Action : std::uint8_t {
  ignore,
  execute,
  collect,
  digit,
  separator,
  sub_separator,
  esc_dispatch,
  csi_dispatch,
  dcs_final,
  dcs_put,
  osc_put,
  osc_separator,
};

constexpr std::uint8_t kStay = 0xFF;

struct Entry {
  Action action = Action::ignore;
  std::uint8_t next = kStay;
};

using Table = std::array<std::array<Entry, 256>, kStateCount>;

// The transition table of every state but ground (whose text path is hand-written for speed).
constexpr Table build_table() {
  Table t{};
  for (auto& row : t) row.fill(Entry{Action::ignore, kStay});  // not left to aggregate init
  auto set = [&t](State s, int lo, int hi, Action a, std::uint8_t next = kStay) {
    for (int b = lo; b <= hi; ++b)
      t[static_cast<std::size_t>(s)][static_cast<std::size_t>(b)] = {a, next};
  };
  auto to = [](State s) { return static_cast<std::uint8_t>(s); };
  auto execute_c0 = [&](State s) {
    set(s, 0x00, 0x17, Action::execute);
    set(s, 0x19, 0x19, Action::execute);
    set(s, 0x1C, 0x1F, Action::execute);
  };

  for (State s : {State::escape, State::escape_intermediate, State::csi_entry, State::csi_param,
                  State::csi_intermediate, State::csi_ignore}) {
    execute_c0(s);
  }

  set(State::escape, 0x20, 0x2F, Action::collect, to(State::escape_intermediate));
  set(State::escape, 0x30, 0x7E, Action::esc_dispatch, to(State::ground));
  set(State::escape, 'P', 'P', Action::ignore, to(State::dcs_entry));
  set(State::escape, 'X', 'X', Action::ignore, to(State::sos_pm_apc_string));
  set(State::escape, '^', '^', Action::ignore, to(State::sos_pm_apc_string));
  set(State::escape, '_', '_', Action::ignore, to(State::sos_pm_apc_string));
  set(State::escape, '[', '[', Action::ignore, to(State::csi_entry));
  set(State::escape, ']', ']', Action::ignore, to(State::osc_string));

  set(State::escape_intermediate, 0x20, 0x2F, Action::collect);
  set(State::escape_intermediate, 0x30, 0x7E, Action::esc_dispatch, to(State::ground));

  // CSI and DCS headers share one shape: entry, parameters, intermediates, and a state that
  // swallows a malformed header up to its final byte.
  struct Header {
    State entry, param, intermediate, ignore;
    Action final_action;
    State after_final;
  };
  for (const Header h : {Header{State::csi_entry, State::csi_param, State::csi_intermediate,
                                State::csi_ignore, Action::csi_dispatch, State::ground},
                         Header{State::dcs_entry, State::dcs_param, State::dcs_intermediate,
                                State::dcs_ignore, Action::dcs_final, State::dcs_passthrough}}) {
    set(h.entry, 0x20, 0x2F, Action::collect, to(h.intermediate));
    set(h.entry, 0x30, 0x39, Action::digit, to(h.param));
    set(h.entry, 0x3A, 0x3A, Action::sub_separator, to(h.param));
    set(h.entry, 0x3B, 0x3B, Action::separator, to(h.param));
    set(h.entry, 0x3C, 0x3F, Action::collect, to(h.param));  // private marker
    set(h.entry, 0x40, 0x7E, h.final_action, to(h.after_final));
    set(h.entry, 0x80, 0xFF, Action::ignore, to(h.ignore));

    set(h.param, 0x20, 0x2F, Action::collect, to(h.intermediate));
    set(h.param, 0x30, 0x39, Action::digit);
    set(h.param, 0x3A, 0x3A, Action::sub_separator);
    set(h.param, 0x3B, 0x3B, Action::separator);
    set(h.param, 0x3C, 0x3F, Action::ignore, to(h.ignore));
    set(h.param, 0x40, 0x7E, h.final_action, to(h.after_final));
    set(h.param, 0x80, 0xFF, Action::ignore, to(h.ignore));

    set(h.intermediate, 0x20, 0x2F, Action::collect);
    set(h.intermediate, 0x30, 0x3F, Action::ignore, to(h.ignore));
    set(h.intermediate, 0x40, 0x7E, h.final_action, to(h.after_final));
    set(h.intermediate, 0x80, 0xFF, Action::ignore, to(h.ignore));
  }
  set(State::csi_ignore, 0x40, 0x7E, Action::ignore, to(State::ground));

  set(State::dcs_passthrough, 0x00, 0x7E, Action::dcs_put);
  set(State::dcs_passthrough, 0x80, 0xFF, Action::dcs_put);

  set(State::osc_string, 0x07, 0x07, Action::ignore, to(State::ground));
  set(State::osc_string, 0x20, 0xFF, Action::osc_put);
  set(State::osc_string, 0x3B, 0x3B, Action::osc_separator);

  // From anywhere: CAN and SUB abort (and are executed), ESC starts a new sequence.
  for (std::size_t s = 1; s < kStateCount; ++s) {
    set(static_cast<State>(s), 0x18, 0x18, Action::execute, to(State::ground));
    set(static_cast<State>(s), 0x1A, 0x1A, Action::execute, to(State::ground));
    set(static_cast<State>(s), 0x1B, 0x1B, Action::ignore, to(State::escape));
  }
  return t;
}

constexpr Table kTable = build_table();

inline bool printable_ascii(std::uint8_t b) {
  return static_cast<std::uint8_t>(b - 0x20) < 0x5F;
}

// End of the run of printable ASCII (0x20-0x7E) starting at p, eight bytes at a time. A byte is
// flagged when it is >= 0x80 (top bit), < 0x20 (subtracting 0x20 borrows) or 0x7F (adding 1
// carries into the top bit). Borrows and carries only spill into bytes above a flagged one, so
// the lowest flag is exact.
inline const std::uint8_t* printable_run_end(const std::uint8_t* p, const std::uint8_t* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t k01 = 0x0101010101010101ull;
    constexpr std::uint64_t k20 = 0x2020202020202020ull;
    constexpr std::uint64_t k80 = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t flags = (x | (x - k20) | (x + k01)) & k80;
      if (flags != 0) return p + (std::countr_zero(flags) >> 3);
      p += 8;
    }
  }
  while (p < end && printable_ascii(*p)) ++p;
  return p;
}

}  // namespace

void Listener::sgr_dispatch(std::span<const std::uint16_t> values) {
  Params params;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) params.separator();
    params.set_value(values[i]);
  }
  params.finish();
  csi_dispatch(params, {}, 'm');
}

void Parser::feed(std::span<const std::uint8_t> bytes, Listener& listener) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state_ != State::ground) {
      p = sequence(p, end, listener);
    } else if (utf8_.pending()) {
      p = utf8(p, end, listener);
    } else {
      p = ground(p, end, listener);
    }
  }
}

const std::uint8_t* Parser::ground(const std::uint8_t* p, const std::uint8_t* end, Listener& l) {
  while (p < end) {
    const std::uint8_t* run = p;
    p = printable_run_end(p, end);
    if (p != run) {
      l.print_ascii({reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)});
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    if (b < 0x20) {
      if (b == 0x1B) {
        // Most sequences in program output are CSI sequences of digits and separators that
        // arrive whole: those are dispatched here without the state machine. Anything else
        // (a sequence split across feeds, intermediates, controls inside) is left to it.
        if (const std::uint8_t* after = csi_whole(p, end, l)) {
          p = after;
          continue;
        }
        enter(State::escape, l);
        return p;
      }
      l.execute(b);
    } else if (b == 0x7F) {
      l.print(0x7F);
    } else if (utf8_.start(b) == Utf8Decoder::Step::invalid) {
      // A stray byte: 0x80-0x9F is a C1 control of its own, anything else ill-formed.
      if (b < 0xA0) {
        l.execute(b);
      } else {
        l.print(kReplacementChar);
      }
    } else {
      p = utf8(p, end, l);
    }
  }
  return p;
}

// A CSI sequence starting at p (just after ESC) that is complete in [p, end) and made only of
// an optional private marker, digits, ':' and ';' before its final byte: dispatched in one
// pass, and the position after the final byte returned. Otherwise nothing has happened (the
// parameters it began are cleared again when the escape state is entered) and nullptr is
// returned.
const std::uint8_t* Parser::csi_whole(const std::uint8_t* p, const std::uint8_t* end, Listener& l) {
  if (p == end || *p != '[') return nullptr;
  ++p;
  // SGR of plain values, by far the commonest, is read in one pass into a plain list.
  {
    std::array<std::uint16_t, Params::kMaxValues> values;
    std::size_t n = 0;
    std::uint32_t v = 0;
    const std::uint8_t* q = p;
    for (; q != end; ++q) {
      const auto d = static_cast<std::uint8_t>(*q - '0');
      if (d < 10) {
        v = std::min<std::uint32_t>(v * 10u + d, 0xFFFFu);
        continue;
      }
      if (*q != ';') break;
      if (n < values.size()) values[n++] = static_cast<std::uint16_t>(v);
      v = 0;
    }
    if (q != end && *q == 'm') {
      if (q != p && n < values.size()) values[n++] = static_cast<std::uint16_t>(v);
      l.sgr_dispatch({values.data(), n});
      return q + 1;
    }
  }
  params_.clear();
  inter_len_ = 0;
  if (p != end && static_cast<std::uint8_t>(*p - 0x3C) < 4) inter_[inter_len_++] = *p++;
  // The value is read in a local (saturating at each digit, as Params does) and handed over
  // at its separator.
  std::uint32_t v = 0;
  bool seen = false;
  for (; p != end; ++p) {
    const std::uint8_t b = *p;
    const auto d = static_cast<std::uint8_t>(b - '0');
    if (d < 10) {
      v = std::min<std::uint32_t>(v * 10u + d, 0xFFFFu);
      seen = true;
      continue;
    }
    if (b == ';' || b == ':') {
      params_.set_value(static_cast<std::uint16_t>(v));
      if (b == ';') {
        params_.separator();
      } else {
        params_.sub_separator();
      }
      v = 0;
      seen = true;
      continue;
    }
    if (b < 0x40 || b > 0x7E) return nullptr;
    if (seen) params_.set_value(static_cast<std::uint16_t>(v));
    params_.finish();
    l.csi_dispatch(params_, intermediates(), b);
    return p + 1;
  }
  return nullptr;
}

const std::uint8_t* Parser::utf8(const std::uint8_t* p, const std::uint8_t* end, Listener& l) {
  while (p < end) {
    switch (utf8_.next(*p)) {
      case Utf8Decoder::Step::need_more:
        ++p;
        break;
      case Utf8Decoder::Step::done:
        emit_char(utf8_.value(), l);
        return p + 1;
      default:  // rejected: the prefix is ill-formed, the byte starts afresh
        l.print(kReplacementChar);
        return p;
    }
  }
  return p;
}

void Parser::emit_char(char32_t c, Listener& l) {
  if (c >= 0x80 && c <= 0x9F) {
    l.execute(static_cast<std::uint8_t>(c));
  } else {
    l.print(c);
  }
}

const std::uint8_t* Parser::sequence(const std::uint8_t* p, const std::uint8_t* end, Listener& l) {
  while (p < end) {
    if (state_ == State::osc_string) {
      p = osc_run(p, end);
      if (p == end) break;
    } else if (state_ == State::dcs_passthrough) {
      p = dcs_run(p, end, l);
      if (p == end) break;
    } else if (state_ == State::csi_param) {
      // Digits and ';' are most of a CSI sequence: take them without the table.
      for (; p < end; ++p) {
        const auto d = static_cast<std::uint8_t>(*p - '0');
        if (d < 10) {
          params_.digit(d);
        } else if (*p == ';') {
          params_.separator();
        } else {
          break;
        }
      }
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    const Entry e = kTable[static_cast<std::size_t>(state_)][b];
    if (e.next != kStay) leave(l);
    switch (e.action) {
      case Action::ignore:
        break;
      case Action::execute:
        l.execute(b);
        break;
      case Action::collect:
        collect(b);
        break;
      case Action::digit:
        params_.digit(static_cast<std::uint8_t>(b - '0'));
        break;
      case Action::separator:
        params_.separator();
        break;
      case Action::sub_separator:
        params_.sub_separator();
        break;
      case Action::esc_dispatch:
        l.esc_dispatch(intermediates(), b);
        break;
      case Action::csi_dispatch:
        params_.finish();
        l.csi_dispatch(params_, intermediates(), b);
        break;
      case Action::dcs_final:
        dcs_final_ = b;
        break;
      case Action::dcs_put:
        l.dcs_put(
            {p - 1, 1});  // the byte in place: taking the address of `b` would pin it to memory
        break;
      case Action::osc_put:
        if (osc_fields_ < OscFields::kMaxFields && osc_buf_.size() < kMaxOscBytes) {
          osc_buf_.push_back(static_cast<char>(b));
        }
        break;
      case Action::osc_separator:
        osc_separator();
        break;
    }
    if (e.next != kStay) {
      enter(static_cast<State>(e.next), l);
      if (state_ == State::ground) break;
    }
  }
  return p;
}

// Field text up to the next separator or control, copied while there is room.
const std::uint8_t* Parser::osc_run(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* run = p;
  while (p < end && *p >= 0x20 && *p != ';') ++p;
  if (osc_fields_ < OscFields::kMaxFields) {
    const std::size_t room = kMaxOscBytes - std::min(osc_buf_.size(), kMaxOscBytes);
    const std::size_t n = std::min(room, static_cast<std::size_t>(p - run));
    osc_buf_.insert(osc_buf_.end(), reinterpret_cast<const char*>(run),
                    reinterpret_cast<const char*>(run) + n);
  }
  return p;
}

const std::uint8_t* Parser::dcs_run(const std::uint8_t* p, const std::uint8_t* end, Listener& l) {
  const std::uint8_t* run = p;
  while (p < end && *p != 0x18 && *p != 0x1A && *p != 0x1B && *p != 0x7F) ++p;
  if (p != run) l.dcs_put({run, static_cast<std::size_t>(p - run)});
  return p;
}

void Parser::collect(std::uint8_t b) {
  if (inter_len_ < kMaxIntermediates) inter_[inter_len_++] = b;
}

void Parser::osc_separator() {
  if (osc_fields_ < OscFields::kMaxFields) {
    osc_bounds_[osc_fields_ + 1] = static_cast<std::uint32_t>(osc_buf_.size());
    ++osc_fields_;
  }
}

void Parser::osc_dispatch(Listener& l) {
  OscFields fields;
  fields.data_ = osc_buf_.data();
  fields.bounds_ = osc_bounds_;
  if (osc_fields_ < OscFields::kMaxFields) {
    fields.bounds_[osc_fields_ + 1] = static_cast<std::uint32_t>(osc_buf_.size());
    fields.count_ = osc_fields_ + 1;
  } else {
    fields.count_ = OscFields::kMaxFields;  // text after the last kept separator is dropped
  }
  l.osc_dispatch(fields);
}

// Exit action of the state being left.
void Parser::leave(Listener& l) {
  if (state_ == State::osc_string) {
    osc_dispatch(l);
  } else if (state_ == State::dcs_passthrough) {
    l.dcs_unhook();
  }
}

// Entry action of the new state.
void Parser::enter(State next, Listener& l) {
  state_ = next;
  switch (next) {
    case State::escape:
    case State::csi_entry:
    case State::dcs_entry:
      params_.clear();
      inter_len_ = 0;
      break;
    case State::osc_string:
      osc_buf_.clear();
      osc_fields_ = 0;
      osc_bounds_[0] = 0;
      break;
    case State::dcs_passthrough:
      params_.finish();
      l.dcs_hook(params_, intermediates(), dcs_final_);
      break;
    default:
      break;
  }
}

}  // namespace velomink::vt
