#include "relay/session/pty_reader.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/stdio.hpp"
#include "gui_bridge/env.hpp"
#include "relay/local/codex_welcome.hpp"
#include "relay/local/output_filter.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/log/log.hpp"
#include "relay/session/cursor_report.hpp"

namespace velomink::relay::session {

using local::output_filter::CodexWelcomeNormalizer;
using local::output_filter::FilterOutput;
using local::output_filter::LocalOutputFilter;

PtyReaderLocal PtyReaderLocal::system() {
  return PtyReaderLocal{
      .write =
          [](std::string_view bytes, const base::StopPipe* stop) {
            return stop ? cli::stdio::print_out(bytes, *stop) : cli::stdio::print_out(bytes);
          },
      .local_size = [](std::uint16_t pty_cols, std::uint16_t pty_rows) -> pty::WinSize {
        // The GUI host's terminal has the PTY's size.
        if (gui_bridge::gui_bridge_pipe_mode())
          return pty::WinSize{.rows = pty_rows, .cols = pty_cols};
        return local::term_mode::current_terminal_size().value_or(pty::WinSize{});
      },
      .log = [](std::string_view level,
                std::string_view message) { logging::log_line(level, message); },
  };
}

namespace {

class ReaderLoop {
 public:
  ReaderLoop(PtyOutputReaderArgs& args)
      : a_(args),
        normaliser_(args.normalise_codex_welcome),
        filter_(args.child_palette, args.answer_queries) {}

  base::Status run(const base::StopPipe* stop) {
    stop_ = stop;
    std::vector<std::uint8_t> buffer(kPtyReadBytes, 0);
    bool first = true;
    for (;;) {
      // A held welcome card is given up when its time is up, even if the child writes nothing
      // more: the read waits only until then.
      const auto give_up_at = normaliser_.give_up_at();
      std::optional<std::chrono::milliseconds> wait;
      if (give_up_at) {
        wait = std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(
                            *give_up_at - CodexWelcomeNormalizer::Clock::now()));
      }
      auto read = a_.reader.read(buffer, stop, wait);
      if (!read) return std::unexpected(read.error());
      using Kind = base::ReadOutcome::Kind;
      if (read->kind == Kind::Stopped) return {};
      if (read->kind == Kind::TimedOut) {
        const std::string held = normaliser_.take_expired(CodexWelcomeNormalizer::Clock::now());
        if (held.empty()) continue;
        filter_.filter_into(held, out_);
        auto delivered = deliver(held, /*log_answers=*/true);
        if (!delivered) return delivered;
        continue;
      }
      if (read->kind == Kind::End) return end_of_output();

      const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), read->size);
      if (first) {
        log("INFO", fmt::format("PTY output first read: {} bytes raw={}", bytes.size(),
                                logging::format_byte_preview(base::as_bytes(bytes))));
      }
      const std::uint16_t cols = a_.cells->pty_cols.load();
      const std::uint16_t rows = a_.cells->pty_rows.load();
      filter_.cols = cols;
      filter_.rows = rows;
      const pty::WinSize local =
          a_.local.local_size ? a_.local.local_size(cols, rows) : pty::WinSize{};
      filter_.local_rows = local.rows;
      filter_.local_cols = local.cols;
      // Only a mirror that is fed can answer for the child's cursor.
      filter_.mirror_answers_cursor = !events_closed_;

      // Only a codex session redraws its welcome card; every other one filters the read as is.
      std::string_view normalised = bytes;
      if (a_.normalise_codex_welcome) {
        normalised_ = normaliser_.filter(bytes, cols);
        normalised = normalised_;
        if (const auto cards = normaliser_.take_card_count(); cards > 0)
          log("INFO",
              fmt::format("codex welcome: normalized {} card(s) to {} columns", cards, cols));
      }
      filter_.filter_into(normalised, out_);
      if (first) {
        log("INFO", fmt::format("PTY output filtered: local={} remote={}", out_.local.size(),
                                out_.app.size()));
      }
      first = false;
      auto delivered = deliver(normalised, /*log_answers=*/true);
      if (!delivered) return delivered;
    }
  }

 private:
  // The normaliser may still hold a card (or the start of one) when the output ends: it goes
  // out unchanged with the sizes of the last piece.
  base::Status end_of_output() {
    const std::string held = normaliser_.take_held();
    if (held.empty()) return {};
    filter_.filter_into(held, out_);
    return deliver(held, /*log_answers=*/false);
  }

  // The piece's shares in order, cut at each cursor-position request the mirror answers: what
  // comes before a request goes out (and into the mirror) before its answer is asked for.
  base::Status deliver(std::string_view observed, bool log_answers) {
    const std::string_view answers = out_.answers;
    const std::string_view local = out_.local;
    const std::string_view app = out_.app;
    std::size_t a = 0;
    std::size_t l = 0;
    std::size_t p = 0;
    for (const local::output_filter::CursorRequest& request : out_.cursor_requests) {
      auto part = deliver_part(observed, answers.substr(a, request.answers_at - a),
                               local.substr(l, request.local_at - l),
                               app.substr(p, request.app_at - p), log_answers);
      if (!part) return part;
      observed = {};
      auto answered = answer_cursor(request.dec_private, log_answers);
      if (!answered) return answered;
      a = request.answers_at;
      l = request.local_at;
      p = request.app_at;
    }
    return deliver_part(observed, answers.substr(a), local.substr(l), app.substr(p), log_answers);
  }

  // Answers into the PTY, then the local terminal, then the app: a failure stops the rest. The
  // modes `observed` switches, the local share and the app's event are one step of the local
  // output order, so that a paint of the mirror falls between two pieces, never inside one.
  base::Status deliver_part(std::string_view observed, std::string_view answers,
                            std::string_view local_share, std::string_view app_share,
                            bool log_answers) {
    if (!answers.empty()) {
      auto written = write_answer(answers, log_answers);
      if (!written) return written;
    }
    auto step = a_.cells->local_order.step();
    observe_modes(observed);
    if (!local_share.empty()) {
      // Kept back while a paint is awaited; it follows the paint.
      const std::string_view now = step.pass(local_share);
      if (!now.empty() && a_.local.write) {
        auto written = a_.local.write(now, stop_);
        if (!written) return std::unexpected(written.error());
      }
      a_.cells->status_bar.observe_child_output(local_share);
    }
    // Once the output task has gone, the session goes on locally until the child exits: the
    // reader keeps answering queries and showing output, and only stops queueing events.
    if (!app_share.empty() && !events_closed_) {
      const auto* begin = reinterpret_cast<const std::uint8_t*>(app_share.data());
      PtyEvent event{PtyEvent::Output{base::Bytes(begin, begin + app_share.size())}};
      if (!send_pty_event_blocking(a_.channels->pty_events, std::move(event), stop_))
        events_closed_ = true;
    }
    return {};
  }

  base::Status write_answer(std::string_view answer, bool log_answers) {
    auto written = a_.cells->pty_writer.with(
        [&](pty::PtyWriter& w) { return w.write_all(base::as_bytes(answer), stop_); });
    if (!written) return std::unexpected(written.error());
    if (log_answers)
      log("INFO", fmt::format("answered terminal query with {} bytes", answer.size()));
    return {};
  }

  // The mirror's answer, asked for behind the output sent so far. Without the output task, or
  // without an answer in time, the request goes unanswered: the local terminal's cursor is not
  // the child's.
  base::Status answer_cursor(bool dec_private, bool log_answers) {
    if (events_closed_) return {};
    auto request = CursorReportRequest::make(dec_private);
    if (!request) {
      log("WARN", "cursor position request not answered: " + request.error().one_line());
      return {};
    }
    if (!send_pty_event_blocking(a_.channels->pty_events,
                                 PtyEvent{PtyEvent::CursorReport{*request}}, stop_)) {
      events_closed_ = true;
      return {};
    }
    const auto report = (*request)->wait(kCursorReportLimit, stop_);
    if (!report) {
      if (stop_ == nullptr || !stop_->stopped())
        log("WARN", "cursor position request not answered: the mirror did not answer in time");
      return {};
    }
    return write_answer(*report, log_answers);
  }

  // Every kind: the wheel rewriting reads the mouse modes, the end switches off what the
  // child left on.
  void observe_modes(std::string_view bytes) {
    a_.cells->mouse_modes.with(
        [&](local::mouse_wheel::MouseReportModes& m) { m.observe_output(bytes); });
  }

  void log(std::string_view level, const std::string& message) const {
    if (a_.local.log) a_.local.log(level, message);
  }

  PtyOutputReaderArgs& a_;
  const base::StopPipe* stop_ = nullptr;
  CodexWelcomeNormalizer normaliser_;
  LocalOutputFilter filter_;
  std::string normalised_;
  FilterOutput out_;
  bool events_closed_ = false;
};

}  // namespace

base::Status pty_output_reader_thread(PtyOutputReaderArgs args, const base::StopPipe* stop) {
  ReaderLoop loop(args);
  return loop.run(stop);
}

base::Result<PtyOutputThread> PtyOutputThread::start(PtyOutputReaderArgs args) {
  PtyOutputThread t;
  t.outcome_ = std::make_shared<Outcome>();
  auto started = pty::StoppableThread::start(
      "vm-pty-reader",
      [outcome = t.outcome_, args = std::move(args)](const base::StopPipe& stop) mutable {
        base::Status result;
        std::optional<std::string> panic;
        try {
          // The handles are released inside the call, so a thread that reports itself done
          // holds nothing of the session any more.
          result = pty_output_reader_thread(std::move(args), &stop);
        } catch (const std::exception& e) {
          panic = e.what();
        } catch (...) {
          panic = "Any { .. }";
        }
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->panic = std::move(panic);
      });
  if (!started)
    return std::unexpected(std::move(started).error().context("failed to start PTY output thread"));
  t.thread_ = std::move(*started);
  return t;
}

PtyOutputThread& PtyOutputThread::operator=(PtyOutputThread&& o) noexcept {
  if (this != &o) {
    // Ours ends first (it is stopped, so that takes a moment only).
    stop_and_join();
    outcome_ = std::move(o.outcome_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

PtyOutputThread::Joined PtyOutputThread::join() {
  thread_.join();
  Joined joined;
  if (outcome_) {
    std::lock_guard lock(outcome_->mutex);
    joined.result = outcome_->result;
    joined.panic = outcome_->panic;
  }
  return joined;
}

void join_pty_output_thread(PtyOutputThread& thread,
                            const std::function<void(std::string_view, std::string_view)>& log,
                            std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  if (!thread.started()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!thread.finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread.request_stop();
      if (log)
        log("WARN",
            "PTY output thread still blocked after child exit; detaching to restore local "
            "terminal");
      return;
    }
    std::this_thread::sleep_for(poll);
  }
  const auto joined = thread.join();
  if (joined.panic && log) log("ERROR", "PTY output thread panicked: " + *joined.panic);
}

}  // namespace velomink::relay::session
