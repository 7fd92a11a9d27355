// Fetch, pull and push: the snapshots around them and their one-to-three-line summaries.

#include <algorithm>
#include <chrono>
#include <map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {

using protocol::GitRemoteOperation;

namespace {

// The space after the last escape also ends it: a hex escape takes in every hex digit that
// follows, so a letter such as "a" right there would change the byte.
constexpr std::string_view kDot = " \xC2\xB7 ";        // " · "
constexpr std::string_view kArrow = " \xE2\x86\x92 ";  // " → "

std::string_view display_name(GitRemoteOperation op) {
  switch (op) {
    case GitRemoteOperation::Fetch:
      return "Fetch";
    case GitRemoteOperation::Pull:
      return "Pull";
    case GitRemoteOperation::Push:
      return "Push";
  }
  // Reached only by a value outside the enum, since each listed case returns.
  return "Fetch";
}

// An id shorter than seven characters comes back whole, because substr stops at the end of the
// text.
std::string short_id(std::string_view oid) {
  return std::string(oid.substr(0, 7));
}

// Only 1 takes the singular, so zero reads "0 commits".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Lines split at LF with a CR before it removed; no empty line after the last LF.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    // Text without a final LF still yields its last line, and blank lines in between are kept:
    // "a\r\n\nb" gives "a", "" and "b".
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The binary search needs remote_refs sorted by name, which parse_remote_ref_lines ensures. The
// pointer refers into the snapshot and is valid only while that list is alive and unchanged; null
// means the name is not there.
const std::string* find_ref(const RemoteSnapshot& s, const std::string& name) {
  auto it = std::lower_bound(s.remote_refs.begin(), s.remote_refs.end(), name,
                             [](const auto& p, const std::string& n) { return p.first < n; });
  return it != s.remote_refs.end() && it->first == name ? &it->second : nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_remote_ref_lines(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto line : lines_of(out)) {
    auto tab = line.find('\t');
    // A line without a tab has no name and id to separate, so it is dropped and the rest are still
    // used.
    if (tab == std::string_view::npos) continue;
    pairs.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  std::sort(pairs.begin(), pairs.end());
  // For a name listed twice the later pair (in sorted order) wins.
  std::map<std::string, std::string> unique;
  for (auto& [k, v] : pairs) unique[k] = v;
  // The map's key order carries over to the vector, and find_ref relies on it.
  return {unique.begin(), unique.end()};
}

// Without an upstream the label is put together, as in "origin/main". On a detached HEAD the
// branch is empty and the remote stands alone.
std::string target_label(const RemoteSnapshot& s) {
  if (s.upstream) return *s.upstream;
  if (!s.branch.empty()) return s.remote + "/" + s.branch;
  return s.remote;
}

// Takes the snapshot from before the push, because a successful push moves the upstream ref and
// the count of commits ahead drops. Two commits ahead give "[Push] origin/main · 2 commits ·
// 1234567 → 89abcde · OK"; the id range is left out when either end is unknown.
std::vector<std::string> push_lines(const RemoteSnapshot& before) {
  std::string line = "[Push] " + target_label(before);
  if (before.ahead > 0) {
    line += std::string(kDot) + plural(before.ahead, "commit", "commits");
    if (before.upstream_oid && before.head_oid)
      line += std::string(kDot) + short_id(*before.upstream_oid) + std::string(kArrow) +
              short_id(*before.head_oid);
    line += std::string(kDot) + "OK";
  } else {
    line += std::string(kDot) + "OK" + std::string(kDot) + "nothing to push";
  }
  return {line};
}

std::vector<std::string> fetch_lines(const RemoteSnapshot& before, const RemoteSnapshot& after) {
  std::vector<std::string> lines{"[Fetch] " + target_label(after)};
  std::uint64_t changed = 0;
  std::uint64_t added = 0;
  std::vector<std::string> items;
  for (const auto& [name, oid] : after.remote_refs) {
    const std::string* old = find_ref(before, name);
    if (old == nullptr) {
      ++changed;
      ++added;
    } else if (*old != oid) {
      ++changed;
      // Past three moved refs the details stop, but changed goes on counting, so the total stays
      // right.
      if (items.size() < 3)
        items.push_back(name + " " + short_id(*old) + std::string(kArrow) + short_id(oid));
    }
  }
  if (changed == 0) {
    lines.push_back("[Fetch] OK" + std::string(kDot) + "remote refs unchanged");
    return lines;
  }
  // The note on new refs takes one of the three detail places, so it appears only when one is
  // free. One moved and two new refs give "3 remote refs · origin/main 1234567 → 89abcde; 2 new
  // remote refs".
  if (added > 0 && items.size() <= 2)
    items.push_back(std::to_string(added) + " new remote " + (added == 1 ? "ref" : "refs"));
  std::string detail;
  for (std::size_t i = 0; i < items.size(); ++i)
    detail += (i == 0 ? std::string(kDot) : std::string("; ")) + items[i];
  lines.push_back("[Fetch] OK" + std::string(kDot) + plural(changed, "remote ref", "remote refs") +
                  detail);
  return lines;
}

std::string GitService::redact_remote_credentials(std::string message) const {
  // git does not always print a failing URL whole: "unable to look up user:pass@host" has no
  // scheme left for the URL rule to find. So the user parts of the configured remote URLs are
  // hidden wherever they appear.
  auto urls = run_checked({"config", "--get-regexp", "^remote\\..*\\.(push)?url$"});
  // When the configuration can't be read, or no remote URL is set, the message comes back as it
  // was.
  if (!urls) return message;
  for (auto line : lines_of(*urls)) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view url = line.substr(sp + 1);
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) continue;
    std::string_view authority = url.substr(scheme + 3);
    // The authority ends at the first "/", "?" or "#", so an "@" later in the path is not taken
    // for the end of the user part.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" is the separator, as a password may hold one itself: "a:b@c@host" has the user
    // part "a:b@c@".
    auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    // The "@" stays in the search text, so a short user name is replaced only where an "@" follows
    // it, not inside ordinary words.
    std::string user(authority.substr(0, at + 1));
    // The search resumes after the 11 characters of "[redacted]@". Starting again at pos could
    // match inside the inserted text and never end, for example with the user part "d]@".
    for (auto pos = message.find(user); pos != std::string::npos;
         pos = message.find(user, pos + 11))
      message.replace(pos, user.size(), "[redacted]@");
  }
  return message;
}

// Each query stands alone: one that fails leaves its field empty or zero and the snapshot is still
// returned. The order matters for the upstream, which decides the remote name and whether
// upstream_oid and ahead are looked up.
RemoteSnapshot GitService::remote_snapshot() const {
  RemoteSnapshot s;
  if (auto b = run_checked({"branch", "--show-current"}))
    s.branch = std::string(base::trim_ascii_whitespace(*b));
  if (auto up = run({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
      up && up->success() && !base::trim_ascii_whitespace(up->out).empty())
    s.upstream = base::utf8_lossy(base::trim_ascii_whitespace(up->out));
  std::string remote_name;
  // The part before the first "/" is taken as the remote, so "origin/feature/x" gives "origin".
  if (s.upstream) remote_name = s.upstream->substr(0, s.upstream->find('/'));
  if (remote_name.empty()) {
    if (auto r = run_checked({"remote"})) {
      auto ls = lines_of(*r);
      if (!ls.empty()) remote_name = std::string(ls.front());
    }
  }
  s.remote = remote_name.empty() ? "origin" : remote_name;
  s.head_oid = verify_revision("HEAD");
  if (s.upstream) {
    s.upstream_oid = verify_revision(*s.upstream);
    // Counts commits that HEAD has and the upstream lacks, going by the local remote-tracking ref
    // and not by asking the server.
    if (auto n = run_checked({"rev-list", "--count", "@{upstream}..HEAD"}))
      s.ahead = base::parse_u32(base::trim_ascii_whitespace(*n)).value_or(0);
  }
  // %09 prints the tab at which parse_remote_ref_lines cuts each line.
  if (auto refs = run_checked(
          {"for-each-ref", "--format=%(refname:short)%09%(objectname)", "refs/remotes"}))
    s.remote_refs = parse_remote_ref_lines(*refs);
  return s;
}

// Runs one operation between two snapshots and words the summary from their differences. The guard
// lives until the return, so both snapshots, the git command and the follow-up queries happen
// under the same lock.
WsResult<GitService::RemoteOutcome> GitService::remote(GitRemoteOperation op) {
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  RemoteSnapshot before = remote_snapshot();
  std::vector<std::string> args;
  switch (op) {
    case GitRemoteOperation::Fetch:
      args = {"fetch", "--progress", "--prune"};
      break;
    case GitRemoteOperation::Pull:
      args = {"pull", "--progress", "--ff-only"};
      break;
    case GitRemoteOperation::Push:
      args = {"push", "--progress"};
      break;
  }
  auto r = change(args);
  if (!r) return ws_fail(r.error());
  if (auto e = failure(*r)) {
    // The message is redacted here, before it leaves the method, because git_remote puts it into
    // an event as well as returning it.
    e->message = redact_remote_credentials(std::move(e->message));
    return ws_fail(std::move(*e));
  }
  RemoteSnapshot after = remote_snapshot();

  std::vector<std::string> lines;
  if (op == GitRemoteOperation::Push) {
    lines = push_lines(before);
  } else if (op == GitRemoteOperation::Fetch) {
    lines = fetch_lines(before, after);
  } else {
    lines.push_back("[Pull] " + target_label(after));
    // With no commit on one side, as in a branch pulled for the first time, there is no range to
    // count.
    if (!before.head_oid || !after.head_oid) {
      lines.emplace_back("[Pull] OK");
    } else if (*before.head_oid == *after.head_oid) {
      lines.push_back("[Pull] OK" + std::string(kDot) + "already up to date");
    } else {
      // Names the commits reachable from the new HEAD but not from the old one. The queries below
      // only add detail: if one fails, its numbers stay 0 or its line is left out, and the pull
      // still counts as done.
      std::string range = *before.head_oid + ".." + *after.head_oid;
      std::uint32_t commits = 0;
      if (auto n = run_checked({"rev-list", "--count", range}))
        commits = base::parse_u32(base::trim_ascii_whitespace(*n)).value_or(0);
      std::uint32_t files = 0, insertions = 0, deletions = 0;
      if (auto st = run_checked({"diff", "--shortstat", *before.head_oid, *after.head_oid})) {
        const auto words = base::split_ascii_whitespace(*st);
        // Reads each word together with the next: "3 files changed, 12 insertions(+), 4
        // deletions(-)" yields 3, 12 and 4, shown as "3 files · +12/-4". Pairs such as "files
        // changed," match no label. git omits a part that is zero, so the starting zeros matter.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
          std::uint32_t n = base::parse_u32(words[i]).value_or(0);
          std::string_view label = words[i + 1];
          while (!label.empty() && label.back() == ',') label.remove_suffix(1);
          if (label == "file" || label == "files")
            files = n;
          else if (label.starts_with("insertion"))
            insertions = n;
          else if (label.starts_with("deletion"))
            deletions = n;
        }
      }
      lines.push_back("[Pull] OK" + std::string(kDot) + plural(commits, "commit", "commits") +
                      std::string(kDot) + plural(files, "file", "files") + std::string(kDot) + "+" +
                      std::to_string(insertions) + "/-" + std::to_string(deletions));
      if (auto log = run_checked({"log", "--format=%h%x09%s", "-n", "3", range})) {
        std::vector<std::string> entries;
        for (auto line : lines_of(*log)) {
          auto tab = line.find('\t');
          if (tab == std::string_view::npos) continue;
          entries.push_back(std::string(line.substr(0, tab)) + " " +
                            std::string(line.substr(tab + 1)));
        }
        if (!entries.empty()) {
          std::string third = "[Pull] ";
          for (std::size_t i = 0; i < entries.size(); ++i) third += (i ? "; " : "") + entries[i];
          // The comparison also keeps the unsigned subtraction from wrapping when the count failed
          // and commits is 0. With 8 commits and 3 entries the line ends in "; 5 more".
          if (entries.size() < commits)
            third += "; " + std::to_string(commits - entries.size()) + " more";
          lines.push_back(std::move(third));
        }
      }
    }
  }
  auto result = mutation_result();
  if (!result) return ws_fail(result.error());
  return RemoteOutcome{std::move(*result), std::move(lines)};
}

// Turns the outcome of remote() into progress events that share one id, fixed before the work
// starts. A failure sends a single "completed" event and also returns the error.
WsResult<protocol::GitMutationResult> GitService::git_remote(const Req::GitRemote& args) {
  std::string name(display_name(args.kind));
  std::string id = name + "-" + std::to_string(wall_ms());
  auto out = remote(args.kind);
  auto emit = [&](std::string phase, std::string message, std::optional<std::uint8_t> percent,
                  bool completed, std::optional<bool> success) {
    // The callback may be unset; the operation then runs the same without events.
    if (emit_)
      emit_(protocol::WorkspaceEvent{protocol::GitProgressEvent{
          id, std::move(phase), std::move(message), percent, completed, success}});
  };
  if (!out) {
    emit("completed", "[" + name + "] FAILED" + std::string(kDot) + out.error().message, 100, true,
         false);
    return ws_fail(out.error());
  }
  for (std::size_t i = 0; i < out->lines.size(); ++i) {
    // Only the last line closes the operation, so a listener sees "completed" once, after all
    // summaries. A push has one line and sends no "summary" event.
    if (i + 1 == out->lines.size())
      emit("completed", out->lines[i], 100, true, true);
    else
      emit("summary", out->lines[i], std::nullopt, false, std::nullopt);
  }
  // The result is a member of out, not a local variable, so it would be copied without the
  // explicit move.
  return std::move(out->result);
}

}  // namespace velomink::workspace::git
