#pragma once
// A listener that writes every parser action down as text, so that tests compare whole traces.
// Adjacent prints (and DCS data pieces) are merged when the log is read, so the trace does not
// depend on how the parser happened to batch them.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "vt/parser.hpp"
#include "vt/utf8.hpp"

namespace velomink::vt::testing {

inline std::string format_params(const Params& p) {
  std::string out = "[";
  for (std::size_t g = 0; g < p.size(); ++g) {
    if (g > 0) out += ';';
    for (std::size_t i = 0; i < p[g].size(); ++i) {
      if (i > 0) out += ':';
      out += std::to_string(p[g][i]);
    }
  }
  return out + "]";
}

class Recorder : public Listener {
 public:
  void print(char32_t c) override {
    std::string s;
    if (c == kReplacementChar) {
      s = "<FFFD>";
    } else if (c < 0x20 || c == 0x7F) {
      s = fmt::format("<{:02X}>", static_cast<unsigned>(c));
    } else {
      char buf[4];
      s.assign(buf, encode_utf8(c, buf));
    }
    add("print", s);
  }
  void execute(std::uint8_t control) override { add(fmt::format("exec {:02X}", control)); }
  void csi_dispatch(const Params& p, Intermediates in, std::uint8_t f) override {
    add(fmt::format("csi {}{}{}", chars(in), format_params(p), static_cast<char>(f)));
  }
  void esc_dispatch(Intermediates in, std::uint8_t f) override {
    add(fmt::format("esc {}{}", chars(in), static_cast<char>(f)));
  }
  void osc_dispatch(const OscFields& fields) override {
    std::string s = fmt::format("osc#{}[", fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) s += '|';
      s += fields[i];
    }
    osc_sizes.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) osc_sizes.push_back(fields[i].size());
    add(s + "]");
  }
  void dcs_hook(const Params& p, Intermediates in, std::uint8_t f) override {
    add(fmt::format("dcs {}{}{}", chars(in), format_params(p), static_cast<char>(f)));
  }
  void dcs_put(std::span<const std::uint8_t> data) override {
    add("put", std::string(base::as_chars(data)));
  }
  void dcs_unhook() override { add("unhook"); }

  // The actions so far, one per entry; merged prints read `print "text"`.
  [[nodiscard]] std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!e.data_kind.empty()) {
        out.push_back(fmt::format("{} \"{}\"", e.data_kind, e.text));
      } else {
        out.push_back(e.text);
      }
    }
    return out;
  }
  void clear() { events_.clear(); }

  std::vector<std::size_t> osc_sizes;  // field sizes of the last OSC dispatch

 protected:
  void add(std::string text) { events_.push_back({{}, std::move(text)}); }

 private:
  struct Event {
    std::string data_kind;  // "print" or "put" when the event carries merged data
    std::string text;
  };
  static std::string chars(Intermediates in) { return {in.begin(), in.end()}; }
  void add(const char* kind, const std::string& data) {
    if (!events_.empty() && events_.back().data_kind == kind) {
      events_.back().text += data;
    } else {
      events_.push_back({kind, data});
    }
  }
  std::vector<Event> events_;
};

// Parses `input` in one feed and returns the trace.
inline std::vector<std::string> trace(std::string_view input) {
  Parser parser;
  Recorder rec;
  parser.feed(base::as_bytes(input), rec);
  return rec.log();
}

// Parses `input` one byte per feed: a sequence never arrives whole, so this takes the byte-wise
// path where trace() takes the one for sequences complete within a feed.
inline std::vector<std::string> trace_bytewise(std::string_view input) {
  Parser parser;
  Recorder rec;
  for (const char ch : input) parser.feed(base::as_bytes(std::string_view(&ch, 1)), rec);
  return rec.log();
}

}  // namespace velomink::vt::testing
