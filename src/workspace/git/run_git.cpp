#include "workspace/git/run_git.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "pty/process.hpp"

namespace velomink::workspace::git {

namespace {

// Commands whose output is a diff: the only ones that would run an external diff or a textconv.
bool shows_diffs(std::string_view command) {
  return command == "diff" || command == "show" || command == "log";
}

// Commands that never read the contents of the work tree's files, so no filter can run for
// them: they need not look for the repository's filter drivers first.
bool reads_no_contents(std::string_view command) {
  return command == "rev-parse" || command == "branch" || command == "for-each-ref" ||
         command == "rev-list" || command == "config" || command == "remote" ||
         command == "check-ref-format";
}

// Where the command word is: the first argument that is no option of git itself (nor the
// value of one).
std::size_t command_index(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with('-')) return i;
  }
  return args.size();
}

// git's variables that name a repository, its parts or its configuration for the command at
// hand (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_CONFIG_PARAMETERS, ...),
// as git itself lists them, and those of git 2.39 whatever it answers.
const std::vector<std::string>& repository_variables() {
  static const std::vector<std::string> names = [] {
    const std::vector<std::string> known{"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                         "GIT_CONFIG",
                                         "GIT_CONFIG_PARAMETERS",
                                         "GIT_CONFIG_COUNT",
                                         "GIT_OBJECT_DIRECTORY",
                                         "GIT_DIR",
                                         "GIT_WORK_TREE",
                                         "GIT_IMPLICIT_WORK_TREE",
                                         "GIT_GRAFT_FILE",
                                         "GIT_INDEX_FILE",
                                         "GIT_NO_REPLACE_OBJECTS",
                                         "GIT_REPLACE_REF_BASE",
                                         "GIT_PREFIX",
                                         "GIT_INTERNAL_SUPER_PREFIX",
                                         "GIT_SHALLOW_FILE",
                                         "GIT_COMMON_DIR"};
    std::vector<std::string> out = known;
    pty::CommandBuilder command("git");
    command.args({"rev-parse", "--local-env-vars"}).cwd("/");
    // Some of them make git refuse even this question (a super-prefix it does not support).
    for (const auto& name : known) command.env_remove(name);
    pty::ProcessOptions options;
    options.group = pty::ProcessGroup::NewSession;
    options.err = pty::Stream::Null;
    if (auto ran = pty::run_process(command, options);
        ran && WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0) {
      std::string_view rest(ran->out);
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view name = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
          out.emplace_back(name);
      }
    }
    return out;
  }();
  return names;
}

WsResult<GitRun> start(const std::filesystem::path& root, const GitInvocation& invocation,
                       const std::string_view* input, GitChildren* children,
                       const OutputWindow* window = nullptr) {
  // The session has ended: nothing is started for it any more.
  if (children != nullptr && !children->open()) return ws_fail(spawn_error(ECANCELED));
  pty::CommandBuilder command("git");
  command.args(invocation.args).cwd(root);
  // The repository is the project's, found from its directory, whatever this process was
  // started with (a shell inside a hook, a dotfiles setup that exports GIT_DIR).
  for (const std::string& name : repository_variables()) command.env_remove(name);
  // No prompt for credentials (git's or a credential manager's), messages in English.
  command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never").env("LC_ALL", "C");
  for (const auto& [key, value] : invocation.env) command.env(key, value);
  if (!invocation.config.empty()) {
    // The inherited count is gone with the variables above: ours are all there are.
    std::uint64_t n = 0;
    for (const auto& [key, value] : invocation.config) {
      command.env("GIT_CONFIG_KEY_" + std::to_string(n), key);
      command.env("GIT_CONFIG_VALUE_" + std::to_string(n), value);
      ++n;
    }
    command.env("GIT_CONFIG_COUNT", std::to_string(n));
  }
  pty::ProcessOptions options;
  // A session of its own, so that the child and the hooks it starts form one group that can
  // be ended together.
  options.group = pty::ProcessGroup::NewSession;
  // The answer is git's: a hook's background job that still holds the pipes does not hold it.
  options.end = pty::RunEnd::ChildExit;
  options.watch = children;
  if (input != nullptr) {
    options.in = pty::Stream::Pipe;
    options.input = *input;
  }
  if (window != nullptr) {
    options.out_skip = window->skip;
    options.max_out = window->keep;
  }
  auto ran = pty::run_process(command, options);
  if (!ran) {
    if (ran.error().stage == pty::ProcessError::Stage::Start) {
      // The child cannot enter a project directory that was moved or deleted; that is no
      // missing git.
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ws_fail(WorkspaceServiceError{protocol::WorkspaceErrorCode::NotFound,
                                             "project directory is gone", false});
      return ws_fail(spawn_error(ran.error().os_error));
    }
    return ws_fail(WorkspaceServiceError::io(ran.error().os_error));
  }
  if (ran->input_error != 0) return ws_fail(WorkspaceServiceError::io(ran->input_error));
  GitRun run;
  run.wait_status = ran->wait_status;
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  run.out_cut = ran->out_cut;
  return run;
}

// The value git would use for `key` (as `config --list` spells it: section and variable in
// lower case), the last one listed; none when the listing holds none.
std::optional<std::string_view> listed_value(std::string_view listing, std::string_view key) {
  std::optional<std::string_view> value;
  for (std::size_t pos = 0; pos < listing.size();) {
    auto nul = listing.find('\0', pos);
    if (nul == std::string_view::npos) nul = listing.size();
    const std::string_view record = listing.substr(pos, nul - pos);
    pos = nul + 1;
    const auto nl = record.find('\n');
    if (record.substr(0, nl) == key)
      value = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
  }
  return value;
}

// Submodules inside submodules are followed this deep, and this many are looked at in all:
// past that a read looks at no further one.
constexpr int kSubmoduleDepth = 8;
constexpr std::size_t kSubmoduleMax = 256;

// Adds the filter drivers that the own configuration of every populated submodule of the
// repository at `dir` (relative to `root`; empty: the project's) defines, and of theirs in
// turn. A git child working in a submodule (the status of its files, hashed through their
// filters) reads that configuration, not ours, while the switches we hand git reach it.
WsStatus add_submodule_drivers(const std::filesystem::path& root, const std::string& dir, int depth,
                               std::size_t& seen, std::vector<std::string>& drivers,
                               GitChildren* children) {
  std::vector<std::string> args;
  if (!dir.empty()) args = {"-C", dir};
  // ":/": the whole repository, whichever directory of it the project is.
  for (const char* a : {"ls-files", "-z", "--stage", ":/"}) args.emplace_back(a);
  auto listed = start(root, read_only_invocation(args, {}), nullptr, children);
  if (!listed) return ws_fail(listed.error());
  // Not a repository, or one git cannot read: the read itself answers for that.
  if (!listed->success()) return {};
  for (const std::string_view path : gitlink_paths(listed->out)) {
    if (seen >= kSubmoduleMax) break;
    std::string sub = dir.empty() ? std::string() : dir + "/";
    sub.append(path);
    // Only a submodule with a repository of its own (a ".git" directory, or the file that
    // names its directory under the superproject's modules) is one git works in.
    struct stat st {};
    if (::lstat((root / sub / ".git").c_str(), &st) != 0) continue;
    ++seen;
    auto config =
        start(root,
              read_only_invocation(
                  {"-C", sub, "config", "--list", "--show-scope", "-z", "--includes"}, {}),
              nullptr, children);
    if (!config) return ws_fail(config.error());
    // A configuration git cannot read is one no git child of the read can use either.
    if (!config->success()) continue;
    for (auto& d : local_filter_drivers(config->out))
      if (std::find(drivers.begin(), drivers.end(), d) == drivers.end())
        drivers.push_back(std::move(d));
    if (depth + 1 < kSubmoduleDepth) {
      if (auto ok = add_submodule_drivers(root, sub, depth + 1, seen, drivers, children); !ok)
        return ok;
    }
  }
  return {};
}

WsResult<GitRun> run_impl(const std::filesystem::path& root, const std::vector<std::string>& args,
                          const std::string_view* input, GitAccess access, GitChildren* children,
                          const OutputWindow* window = nullptr) {
  if (access == GitAccess::Change)
    return start(root, GitInvocation{args, {}, {}}, input, children, window);
  ReadOnlyConfig config;
  const std::size_t at = command_index(args);
  if (at == args.size() || !reads_no_contents(args[at])) {
    // Asking git itself follows the includes and conditions of the configuration as the run
    // will. Without the answer no filter could be switched off, so the read does not go on.
    auto listed = start(
        root, read_only_invocation({"config", "--list", "--show-scope", "-z", "--includes"}, {}),
        nullptr, children);
    if (!listed) return ws_fail(listed.error());
    if (auto e = git_failure_error(*listed)) return ws_fail(std::move(*e));
    config.filter_drivers = local_filter_drivers(listed->out);
    std::size_t seen = 0;
    if (auto ok = add_submodule_drivers(root, "", 0, seen, config.filter_drivers, children); !ok)
      return ws_fail(ok.error());
    // A submodule's changes shown as its own diff come from a git child in the submodule,
    // which neither our switches nor --no-textconv reach: its textconv and external diff would
    // run. Such a read shows the submodule's commits instead, as git does by default.
    if (auto format = listed_value(listed->out, "diff.submodule")) {
      std::string lower(*format);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      config.short_submodule_diffs = lower == "diff";
    }
  }
  return start(root, read_only_invocation(args, config), input, children, window);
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
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' ||
         base::is_unicode_white_space(c);
}

}  // namespace

bool GitRun::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::optional<int> GitRun::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

GitInvocation read_only_invocation(const std::vector<std::string>& args,
                                   const ReadOnlyConfig& config) {
  GitInvocation out;
  out.args = args;
  const std::size_t at = command_index(args);
  if (at < args.size() && shows_diffs(args[at])) {
    const auto after = out.args.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    if (config.short_submodule_diffs)
      out.args.insert(after, {"--no-ext-diff", "--no-textconv", "--submodule=short"});
    else
      out.args.insert(after, {"--no-ext-diff", "--no-textconv"});
  }
  // No index refresh: that write is what would start the index hooks.
  out.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  // No transport at all: in a partial clone git would fetch a missing object from the promisor
  // remote, through the upload program or ssh command the repository's configuration names. An
  // empty list of allowed protocols overrides every protocol.*.allow of that configuration
  // (protocol.allow=never alone would not); the read then fails with git's own message.
  out.env.emplace_back("GIT_ALLOW_PROTOCOL", "");
  out.config = {{"core.fsmonitor", "false"},
                {"core.hooksPath", "/dev/null"},
                {"log.showSignature", "false"},
                {"protocol.allow", "never"}};
  for (const std::string& d : config.filter_drivers) {
    // Empty commands are no filter to git; "required" would turn that into a failure.
    for (const char* command : {"clean", "smudge", "process"})
      out.config.emplace_back("filter." + d + "." + command, "");
    out.config.emplace_back("filter." + d + ".required", "false");
  }
  return out;
}

std::vector<std::string> local_filter_drivers(std::string_view listing) {
  // Records ended by NUL, in pairs: the scope, then "key\nvalue" (or the key alone).
  std::vector<std::string> out;
  std::vector<std::string_view> records;
  for (std::size_t pos = 0; pos < listing.size();) {
    auto nul = listing.find('\0', pos);
    if (nul == std::string_view::npos) nul = listing.size();
    records.push_back(listing.substr(pos, nul - pos));
    pos = nul + 1;
  }
  for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
    const std::string_view scope = records[i];
    if (scope != "local" && scope != "worktree") continue;
    std::string_view key = records[i + 1].substr(0, records[i + 1].find('\n'));
    // "filter.<driver>.<variable>": git writes the section in lower case; the driver name
    // keeps its own case and may hold dots.
    if (!key.starts_with("filter.")) continue;
    const auto last = key.rfind('.');
    if (last <= 6) continue;  // no driver name: "filter.<variable>"
    std::string driver(key.substr(7, last - 7));
    if (std::find(out.begin(), out.end(), driver) == out.end()) out.push_back(std::move(driver));
  }
  return out;
}

std::vector<std::string_view> gitlink_paths(std::string_view listing) {
  // Records "<mode> <object> <stage>\t<path>", each ended by NUL.
  std::vector<std::string_view> paths;
  while (!listing.empty()) {
    const auto nul = listing.find('\0');
    const std::string_view record = listing.substr(0, nul);
    listing = nul == std::string_view::npos ? std::string_view() : listing.substr(nul + 1);
    const auto tab = record.find('\t');
    if (record.starts_with("160000 ") && tab != std::string_view::npos)
      paths.push_back(record.substr(tab + 1));
  }
  return paths;
}

WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args,
                         GitAccess access, GitChildren* children) {
  return run_impl(root, args, nullptr, access, children);
}

WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input,
                                    GitAccess access, GitChildren* children) {
  return run_impl(root, args, &input, access, children);
}

WsResult<GitRun> run_git_window(const std::filesystem::path& root,
                                const std::vector<std::string>& args, OutputWindow window,
                                GitAccess access, GitChildren* children) {
  return run_impl(root, args, nullptr, access, children, &window);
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
