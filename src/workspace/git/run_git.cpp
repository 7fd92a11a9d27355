#include "workspace/git/run_git.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pty/process.hpp"

namespace velomink::workspace::git {

namespace {

WsResult<GitRun> run_impl(const std::filesystem::path& root, const std::vector<std::string>& args,
                          const std::string_view* input) {
  pty::CommandBuilder command("git");
  command.args(args).cwd(root);
  // No prompt for credentials (git's or a credential manager's), messages in English.
  command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never").env("LC_ALL", "C");
  pty::ProcessOptions options;
  options.group = pty::ProcessGroup::NewSession;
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

// Decodes one code point at `i` of valid UTF-8 (as utf8_lossy produces); advances `i`.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

void append_cp(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Byte length of `s` without its trailing Unicode white space (s is valid UTF-8).
std::size_t trimmed_end(std::string_view s) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    if (!unicode_space(c)) end = i;
  }
  return end;
}

std::size_t trimmed_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!unicode_space(next_cp(s, i))) return at;
  }
  return s.size();
}

// Escape sequences and control characters out, CR turned into line breaks.
std::string clean_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_cp(text, i);
    if (c == 0x1B) {
      if (i >= text.size()) break;
      char32_t next = next_cp(text, i);
      if (next == '[') {
        while (i < text.size()) {
          char32_t f = next_cp(text, i);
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
      append_cp(out, c);
    }
  }
  return out;
}

bool authority_end(char32_t c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || unicode_space(c);
}

}  // namespace

bool GitRun::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::optional<int> GitRun::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args) {
  return run_impl(root, args, nullptr);
}

WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input) {
  return run_impl(root, args, &input);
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
      char32_t c = next_cp(text, k);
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
  std::string cleaned = clean_controls(utf8_lossy(stderr_bytes));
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
    joined.append(line.substr(0, trimmed_end(line)));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string_view sv(joined);
  sv = sv.substr(trimmed_start(sv));
  sv = sv.substr(0, trimmed_end(sv));
  std::string msg = redact_url_credentials(sv);
  if (msg.empty()) return "Git command failed";
  if (msg.size() > 4096) {
    std::size_t cut = 4093;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg.resize(trimmed_end(std::string_view(msg).substr(0, cut)));
    msg.append("\xE2\x80\xA6");
  }
  return msg;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Maximal valid prefix is replaced by one U+FFFD.
    std::size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char c = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append("\xEF\xBF\xBD");
      i += need > 0 ? k : 1;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k{
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  auto block = [&](const unsigned char* p) {
    std::array<std::uint32_t, 64> w{};
    for (int t = 0; t < 16; ++t)
      w[t] = (std::uint32_t{p[4 * t]} << 24) | (std::uint32_t{p[4 * t + 1]} << 16) |
             (std::uint32_t{p[4 * t + 2]} << 8) | std::uint32_t{p[4 * t + 3]};
    for (int t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int t = 0; t < 64; ++t) {
      std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t full = n / 64;
  for (std::size_t i = 0; i < full; ++i) block(p + 64 * i);
  std::array<unsigned char, 128> tail{};
  std::size_t rem = n - full * 64;
  std::memcpy(tail.data(), p + full * 64, rem);
  tail[rem] = 0x80;
  std::size_t tail_len = rem + 9 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int b = 0; b < 8; ++b) tail[tail_len - 1 - b] = static_cast<unsigned char>(bits >> (8 * b));
  block(tail.data());
  if (tail_len == 128) block(tail.data() + 64);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t v : h)
    for (int s = 28; s >= 0; s -= 4) out.push_back(hex[(v >> s) & 0xF]);
  return out;
}

}  // namespace velomink::workspace::git
