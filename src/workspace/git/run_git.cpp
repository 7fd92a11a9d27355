#include "workspace/git/run_git.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "pty/process.hpp"

namespace velomink::workspace::git {

namespace {

WsResult<GitRun> run_impl(const std::filesystem::path& root, const std::vector<std::string>& args,
                          const std::string_view* input, GitChildren* children) {
  // The session has ended: nothing is started for it any more.
  if (children != nullptr && !children->open()) return ws_fail(spawn_error(ECANCELED));
  pty::CommandBuilder command("git");
  command.args(args).cwd(root);
  // No prompt for credentials (git's or a credential manager's), messages in English.
  command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never").env("LC_ALL", "C");
  pty::ProcessOptions options;
  // A session of its own, so that the child and the hooks it starts form one group that can
  // be ended together.
  options.group = pty::ProcessGroup::NewSession;
  options.watch = children;
  if (input != nullptr) {
    options.in = pty::Stream::Pipe;
    options.input = *input;
  }
  auto ran = pty::run_process(command, options);
  if (!ran) {
    if (ran.error().stage == pty::ProcessError::Stage::Start)
      return ws_fail(spawn_error(ran.error().os_error));
    return ws_fail(WorkspaceServiceError::io(ran.error().os_error));
  }
  if (ran->input_error != 0) return ws_fail(WorkspaceServiceError::io(ran->input_error));
  GitRun run;
  run.wait_status = ran->wait_status;
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  return run;
}

// Escape sequences and control characters out, CR turned into line breaks.
std::string clean_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = base::decode_utf8_next(text, i);
    if (c == 0x1B) {
      if (i >= text.size()) break;
      char32_t next = base::decode_utf8_next(text, i);
      if (next == '[') {
        while (i < text.size()) {
          char32_t f = base::decode_utf8_next(text, i);
          if (f >= 0x40 && f <= 0x7E) break;
        }
      }
    } else if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      if (out.empty() || out.back() != '\n') out.push_back('\n');
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      // dropped
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

bool authority_end(char32_t c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || base::is_unicode_white_space(c);
}

}  // namespace

bool GitRun::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::optional<int> GitRun::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args,
                         GitChildren* children) {
  return run_impl(root, args, nullptr, children);
}

WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input,
                                    GitChildren* children) {
  return run_impl(root, args, &input, children);
}

WorkspaceServiceError spawn_error(int err) {
  using protocol::WorkspaceErrorCode;
  if (err == ENOENT) return {WorkspaceErrorCode::GitNotInstalled, "git is not installed", false};
  if (err == EACCES || err == EPERM)
    return {WorkspaceErrorCode::PermissionDenied, "permission denied", false};
  return {WorkspaceErrorCode::Internal, "workspace I/O failed", true};
}

std::optional<WorkspaceServiceError> git_failure_error(const GitRun& run) {
  if (run.success()) return std::nullopt;
  return WorkspaceServiceError{protocol::WorkspaceErrorCode::Conflict, failure_message(run.err),
                               false};
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = text.find("://", i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    std::size_t auth_start = at + 3;
    out.append(text.substr(i, auth_start - i));
    std::size_t j = auth_start;
    std::size_t last_at = std::string_view::npos;
    while (j < text.size()) {
      std::size_t k = j;
      char32_t c = base::decode_utf8_next(text, k);
      if (authority_end(c)) break;
      if (c == '@') last_at = j;
      j = k;
    }
    if (last_at != std::string_view::npos) {
      out.append("[redacted]@");
      out.append(text.substr(last_at + 1, j - last_at - 1));
    } else {
      out.append(text.substr(auth_start, j - auth_start));
    }
    i = j;
  }
}

std::string failure_message(std::string_view stderr_bytes) {
  std::string cleaned = clean_controls(base::utf8_lossy(stderr_bytes));
  // Lines without their trailing white space, joined again.
  std::string joined;
  std::size_t pos = 0;
  bool first = true;
  while (pos < cleaned.size()) {
    auto nl = cleaned.find('\n', pos);
    std::string_view line = std::string_view(cleaned).substr(
        pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(base::trim_unicode_whitespace_end(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string msg = redact_url_credentials(base::trim_unicode_whitespace(joined));
  if (msg.empty()) return "Git command failed";
  if (msg.size() > 4096) {
    std::size_t cut = 4093;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg.resize(base::trim_unicode_whitespace_end(std::string_view(msg).substr(0, cut)).size());
    msg.append("\xE2\x80\xA6");
  }
  return msg;
}

std::string sha256_hex(std::string_view data) {
  return base::hex_encode(crypto::sha256(base::as_bytes(data)));
}

}  // namespace velomink::workspace::git
