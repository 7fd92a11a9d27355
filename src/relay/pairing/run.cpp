#include "relay/pairing/run.hpp"

#include "base/text.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fatal.hpp"
#include "cli/recent_store.hpp"
#include "cli/stdio.hpp"
#include "gui_bridge/env.hpp"
#include "gui_bridge/relay_state.hpp"
#include "pty/command.hpp"
#include "relay/log/log.hpp"
#include "relay/log/velomink_dir.hpp"
#include "relay/pairing/app_wait.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/pairing/run_async.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/transport/health_check.hpp"
#include "relay/transport/ws_url.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::relay::pairing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::Task;

namespace {

base::Error cancelled() {
  return base::Error(std::string(kCancelledByUser));
}

void print(const PairingEnv& env, std::string_view text) {
  if (env.print_err)
    env.print_err(text);
  else [[maybe_unused]]
    auto r = cli::stdio::print_err(text);
}

transport::TransportConfig transport_config(const PairingEnv& env) {
  transport::TransportConfig config;
  config.sleeper = env.sleeper;
  config.roots = env.roots;
  config.log = [](transport::LogLevel level, const std::string& line) {
    logging::log_line(level == transport::LogLevel::Warn ? "WARN" : "INFO", line);
  };
  return config;
}

// Races `op` against the interrupt; the interrupt gives "cancelled by user".
template <class T>
Task<base::Result<T>> or_cancelled(Task<base::Result<T>> op, const PairingEnv& env) {
  auto interrupted = env.interrupt->wait();
  auto race = std::move(op) || std::move(interrupted);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::unexpected(cancelled());
  co_return std::move(std::get<0>(r));
}

// The relay's health verdict, or nothing when the interrupt came first. The check itself may
// take its whole time limit against a relay that never answers, and Ctrl-C must not wait for it.
Task<std::optional<compatibility::RelayCompatibility>> health_or_cancelled(const std::string& relay,
                                                                           const PairingEnv& env) {
  auto check = compatibility::check_relay_health(relay, {env.sleeper, env.roots});
  auto interrupted = env.interrupt->wait();
  auto race = std::move(check) || std::move(interrupted);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

std::optional<TerminalCells> stderr_terminal_cells() {
  winsize w{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_row == 0 || w.ws_col == 0)
    return std::nullopt;
  return TerminalCells{w.ws_col, w.ws_row};
}

// The child's command as the relay session builds it, as far as finding the program goes: the
// session changes terminal and GUI variables of the environment, never PATH.
pty::CommandBuilder child_command(const cli::TargetCommand& target) {
  pty::CommandBuilder command(target.program);
  command.args(target.args);
  if (!target.project.empty()) command.cwd(target.project);
  return command;
}

}  // namespace

std::string relay_error_description(std::string_view message,
                                    std::optional<protocol::RelayErrorCode> code) {
  if (!code) return fmt::format("relay rejected connection: {}", message);
  const auto& [name, retryable] = protocol::code_info(*code);
  return retryable ? fmt::format("relay rejected connection ({} retryable): {}", name, message)
                   : fmt::format("relay rejected connection ({}): {}", name, message);
}

void report_secure_session_established() {
  if (auto id = gui_bridge::gui_session_id())
    logging::log_info("secure session established gui_session=" + *id);
  else
    logging::log_info("secure session established");
  // The app has joined but not resumed yet: the GUI host sees syncing now, paired once the
  // app's terminal goes live.
  gui_bridge::init_gui_relay_state_reporter();
  gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayStateKind::syncing);
}

Task<base::Result<PreparedPairing>> prepare_pairing(const cli::TargetCommand& target,
                                                    const std::string& relay,
                                                    const PairingEnv& env) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto lang = cli::i18n::from_system_locale();
  using cli::i18n::pick;
  if (base::trim_ascii_whitespace(target.program).empty())
    co_return base::fail("target command cannot be empty");
  // A newcomer's mistakes are answered here, before anything is connected or written: an
  // address that is no WebSocket address, a project that does not exist, a program that is
  // not installed (found out only once the phone had paired, otherwise).
  auto checked_relay = transport::checked_relay_url(relay);
  if (!checked_relay) co_return std::unexpected(std::move(checked_relay).error());
  const std::string& relay_url = *checked_relay;
  cli::TargetCommand resolved = target;
  resolved.relay = relay_url;
  if (resolved.project.empty()) {
    auto cwd = cli::current_directory();
    if (!cwd)
      co_return std::unexpected(std::move(cwd).error().context("failed to read current directory"));
    resolved.project = *cwd;
  }
  // The session runs in, and the recent store remembers, the directory's real path: a relative
  // path would name another directory when the session is run again from elsewhere.
  auto real_project = cli::resolve_project_directory(resolved.project);
  if (!real_project) co_return std::unexpected(std::move(real_project).error());
  resolved.project = *real_project;
  if (auto found = pty::find_program(child_command(resolved)); !found)
    co_return std::unexpected(
        std::move(found).error().context("failed to spawn " + target.program));

  // Each step that waits is raced against the interrupt itself: one Ctrl-C is one wake-up, so
  // it ends the step it falls into, and nothing after that step is printed or written. A caller
  // that cancels this task is honoured between the steps the same way.
  auto health = health_or_cancelled(relay_url, env);
  auto verdict = co_await std::move(health);
  const bool stop = co_await runtime::cancelled();
  if (!verdict || stop) co_return std::unexpected(cancelled());
  if (verdict->outcome == compatibility::RelayCompatibilityOutcome::Incompatible)
    co_return base::fail(compatibility::upgrade_message(*verdict, lang));

  const std::filesystem::path& project = resolved.project;
  // A cloned project may hold .velomink or .velomink/pairing as a link out of it: refused
  // before the log, the session file or an image is written anywhere.
  if (auto ours = check_velomink_dirs(project); !ours)
    co_return std::unexpected(std::move(ours).error());
  print(env, fmt::format("{}\n", pick(lang, "Velomink pairing", "Velomink 配对")));
  if (auto log_path = logging::init_log_file(project))
    // The project's directory can be named anything (a cloned repository's name): shown
    // without control characters, like every path velomink prints.
    print(env, fmt::format("\n{}:\n  {}\n", pick(lang, "Logs", "日志"),
                           base::without_control_characters(log_path->string())));

  auto generated = generate_pairing_material_for_run_attempt(relay_url, resolved);
  const auto session_file = pairing_store::session_file_path(project, generated.material.kind);
  const auto ws_url = transport::build_ws_url(relay_url, generated.material.room_id, "cli");
  crypto::Bytes32 salt{};
  base::fill_random_or_stop(salt);
  auto handshake = std::make_shared<const secure::CliSecureHandshake>(
      generated.material.room_id, generated.material.token_bytes(), generated.key_pair, salt);
  auto reconnect = std::make_shared<const transport::RelayTransportReconnect>(
      ws_url, handshake, transport_config(env));

  auto first = or_cancelled(transport::connect_relay(*reconnect), env);
  auto connection = co_await std::move(first);
  const bool stopped = co_await runtime::cancelled();
  if (stopped) {
    if (connection) connection->writer.close();
    co_return std::unexpected(cancelled());
  }
  if (!connection) {
    if (is_cancelled_by_user(connection.error())) co_return std::unexpected(connection.error());
    co_return std::unexpected(
        std::move(connection)
            .error()
            .context(fmt::format("initial relay connection failed; {} was not started. Start or "
                                 "check the relay, then "
                                 "run velomink again",
                                 target.program)));
  }

  if (auto stored = pairing_store::store_pairing_material_for_run(
          project, session_file, generated.material, generated.key_pair);
      !stored)
    co_return std::unexpected(std::move(stored).error());
  logging::log_info("secure pairing URL:");
  print(env, fmt::format("\n{}:\n  {}\n", pick(lang, "Pairing URL", "配对链接"),
                         pairing_url(generated.material)));
  const auto png = emit_pairing_png(project, generated.material, lang);
  auto code = encode_qr(pairing_url(generated.material));
  if (!code) co_return std::unexpected(std::move(code).error());
  if (!env.before_qr.empty()) print(env, env.before_qr);
  print(env, fmt::format("\n{}\n", render_qr_text(*code, qr_color_from_env())));
  // A code cut by the window's edge cannot be scanned; the image can.
  if (auto window = env.terminal_cells ? env.terminal_cells() : stderr_terminal_cells())
    if (auto notice = qr_does_not_fit_notice(qr_text_cells(code->size), *window, png, lang);
        !notice.empty())
      print(env, notice);

  co_return PreparedPairing{resolved,    generated.material, generated.key_pair, project,
                            *connection, handshake,          reconnect};
}

RelayMessage as_wait_message(base::Result<transport::WsMessage>& read) {
  if (!read) return {RelayMessage::Kind::Closed, {}};
  if (read->kind != transport::WsMessage::Kind::Binary) return {};
  return {RelayMessage::Kind::Binary, std::move(read->data)};
}

Task<base::Result<crypto::SessionKeys>> wait_for_app(PreparedPairing& prepared,
                                                     const PairingEnv& env) {
  co_await asio::this_coro::throw_if_cancelled(false);
  AppWait decide(*prepared.handshake, shown_relay_error);
  AppWait::Step step = AppWait::start();
  using Kind = AppWait::Step::Kind;
  while (true) {
    for (const auto& line : step.log) logging::log_line(log_level_name(line.level), line.text);
    if (step.kind == Kind::Joined) co_return *step.keys;
    if (step.kind == Kind::Failed) co_return std::unexpected(std::move(step.error));
    if (step.kind == Kind::Read) {
      auto read = or_cancelled(prepared.connection.reader.next(), env);
      auto message = co_await std::move(read);
      if (!message && is_cancelled_by_user(message.error())) {
        prepared.connection.writer.close();
        co_return std::unexpected(message.error());
      }
      step = decide.on_message(as_wait_message(message));
    } else if (step.kind == Kind::Sleep) {
      auto pause = env.sleeper->sleep(step.delay) || env.interrupt->wait();
      auto slept = co_await std::move(pause);
      if (slept.index() == 1) co_return std::unexpected(cancelled());
      step = decide.on_slept();
    } else {
      auto attempt = or_cancelled(transport::connect_relay(*prepared.reconnect), env);
      auto again = co_await std::move(attempt);
      if (!again && is_cancelled_by_user(again.error())) co_return std::unexpected(again.error());
      if (again) prepared.connection = *again;
      step = decide.on_connected(again ? base::Status{}
                                       : base::Status(std::unexpected(again.error())));
    }
  }
}

Task<base::Status> run_pairing_session_async(const cli::TargetCommand& target,
                                             const std::string& relay, const PairingEnv& env) {
  auto preparing = prepare_pairing(target, relay, env);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto waiting = wait_for_app(*prepared, env);
  auto keys = co_await std::move(waiting);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  report_secure_session_established();
  cli::recent_store::remember_recent_target_or_warn(prepared->target);
  if (!env.run_session) {
    prepared->connection.writer.close();
    co_return base::fail("relay session is not available in this build");
  }
  auto session = env.run_session(*prepared, *keys);
  auto result = co_await std::move(session);
  co_return result;
}

}  // namespace velomink::relay::pairing
