// Routing of parser actions to the sequence families.

#include "termplane/perform/performer.hpp"

#include <array>

#include "vt/utf8.hpp"

namespace velomink::termplane::perform {
namespace {

// These bounds fix both the table's size, 0x7E - 0x40 + 1 = 63 entries, and the offset used to
// index it, so the lookup must check them first.
constexpr std::uint8_t kFirstFinal = 0x40;
constexpr std::uint8_t kLastFinal = 0x7E;

// CSI sequences without intermediates, by final byte. Unlisted finals (including `t`, window
// operations) have no effect.
constexpr std::array<CsiHandler, kLastFinal - kFirstFinal + 1> build_plain_table() {
  // Value-initialised, so a final byte with no handler stays null, which the dispatcher takes as
  // no effect.
  std::array<CsiHandler, kLastFinal - kFirstFinal + 1> t{};
  // Stores at the byte's distance from 0x40, so 'A' (0x41) lands at index 1. Setting the same
  // final twice would keep the last handler.
  auto set = [&t](char final_byte, CsiHandler h) {
    t[static_cast<std::size_t>(final_byte - kFirstFinal)] = h;
  };
  set('@', ich);
  set('A', cuu);
  set('B', cud);
  set('C', cuf);
  set('D', cub);
  set('E', cnl);
  set('F', cpl);
  set('G', cha);
  set('H', cup);
  set('J', ed);
  set('K', el);
  set('L', il);
  set('M', dl);
  set('P', dch);
  set('S', su);
  set('T', sd);
  set('I', cht);
  set('X', ech);
  set('Z', cbt);
  set('`', hpa);
  set('b', rep);
  set('d', vpa);
  set('f', cup);
  set('g', tbc);
  set('h', sm);
  set('l', rm);
  set('m', sgr);
  set('r', decstbm);
  return t;
}

// Built at compile time, so dispatch costs one index and a null test.
constexpr auto kPlainCsi = build_plain_table();

}  // namespace

void Performer::print(char32_t c) {
  // U+FFFD stands for ill-formed input, which leaves no trace.
  if (c != vt::kReplacementChar) screen_.text(c);
}

void Performer::execute(std::uint8_t control) {
  execute_control(screen_, callbacks_, control);
}

// Sequences without intermediates go through the table, and those starting with `?` through the
// switch. They must stay apart because h and l mean ANSI modes in one and private modes in the
// other.
void Performer::csi_dispatch(const vt::Params& params, vt::Intermediates intermediates,
                             std::uint8_t final_byte) {
  if (intermediates.empty()) {
    if (final_byte >= kFirstFinal && final_byte <= kLastFinal) {
      if (const CsiHandler h = kPlainCsi[final_byte - kFirstFinal]) h(screen_, params);
    }
    return;
  }
  if (intermediates[0] != '?') return;  // `>`, `=`, `!`, space...: nothing we act on
  switch (final_byte) {
    // The `?` forms of J and K run the same handlers as the plain ones.
    case 'J':
      ed(screen_, params);
      break;
    case 'K':
      el(screen_, params);
      break;
    case 'h':
      decset(screen_, params);
      break;
    case 'l':
      decrst(screen_, params);
      break;
    default:
      break;
  }
}

// Works on a copy and stores it back even when a broken extended colour ends the list early, so
// 1;38;9 still turns bold on.
void Performer::sgr_dispatch(std::span<const std::uint16_t> values) {
  Attrs a = screen_.attrs();
  apply_sgr_values(a, values);
  screen_.set_attrs(a);
}

void Performer::esc_dispatch(vt::Intermediates intermediates, std::uint8_t final_byte) {
  if (intermediates.empty()) {
    esc(screen_, callbacks_, final_byte);
  } else if (intermediates.size() == 1) {
    // designate() accepts only `(` and `)` and ignores other intermediates; sequences with two or
    // more never get here.
    designate(screen_, intermediates[0], final_byte);
  }
}

void Performer::osc_dispatch(const vt::OscFields& fields) {
  osc(callbacks_, fields);
}

}  // namespace velomink::termplane::perform
