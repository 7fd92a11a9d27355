// History pages, diff pages and commit details.

#include <algorithm>
#include <cctype>
#include <span>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {

using protocol::GitChange;
using protocol::WorkspaceErrorCode;

namespace {

constexpr std::uint32_t kHistoryPageMax = 20;
constexpr std::uint32_t kDiffPageMax = 786'432;
// Every field is ended by NUL (with -z, so is every record): NUL is the one byte no commit
// text can hold, so a subject or name may hold any other without moving a field.
constexpr std::string_view kRecordFormat = "tformat:%H%x00%h%x00%s%x00%an%x00%at%x00%D%x00%P";

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto at = s.find(sep, pos);
    parts.push_back(
        s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return parts;
    pos = at + 1;
  }
}

// Length of the UTF-8 sequence a lead byte starts (0 for a byte that starts none).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The history format's fields: oid, short oid, subject, author, author time, decorations,
// parents.
constexpr std::size_t kHistoryFields = 7;

std::optional<protocol::GitHistoryItem> parse_history_fields(
    std::span<const std::string_view, kHistoryFields> f) {
  auto secs = base::parse_u64(f[4]);
  if (!secs) return std::nullopt;
  protocol::GitHistoryItem item;
  item.oid = base::utf8_lossy(f[0]);
  item.short_oid = base::utf8_lossy(f[1]);
  item.subject = base::utf8_lossy(f[2]);
  item.author = base::utf8_lossy(f[3]);
  item.authored_at_unix_ms = *secs > UINT64_MAX / 1000 ? UINT64_MAX : *secs * 1000;
  for (auto piece : split(f[5], ',')) {
    piece = base::trim_ascii_whitespace(piece);
    if (!piece.empty()) item.decorations.push_back(base::utf8_lossy(piece));
  }
  std::string_view parents = f[6];
  while (true) {
    parents = base::trim_ascii_whitespace(parents);
    if (parents.empty()) break;
    auto sp = parents.find_first_of(" \t\n\r\v\f");
    item.parent_oids.push_back(base::utf8_lossy(parents.substr(0, sp)));
    if (sp == std::string_view::npos) break;
    parents.remove_prefix(sp);
  }
  return item;
}

}  // namespace

std::optional<std::vector<protocol::GitHistoryItem>> parse_history_records(std::string_view out) {
  std::vector<std::string_view> fields = split(out, '\0');
  // Every field ends with NUL, so the last piece is the empty one after the last field.
  if (fields.back().empty()) fields.pop_back();
  if (fields.size() % kHistoryFields != 0) return std::nullopt;
  std::vector<protocol::GitHistoryItem> items;
  items.reserve(fields.size() / kHistoryFields);
  for (std::size_t i = 0; i < fields.size(); i += kHistoryFields) {
    auto item = parse_history_fields(
        std::span<const std::string_view, kHistoryFields>(fields.data() + i, kHistoryFields));
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::vector<GitChange> collect_changed_paths(std::string_view out) {
  // diff-tree -z: "<status>\0<path>\0" and, for renames and copies, "<status>\0<old>\0<new>\0".
  // Paths come raw, so no C quoting has to be undone.
  std::vector<std::string_view> f = split(out, '\0');
  if (!f.empty() && f.back().empty()) f.pop_back();
  std::vector<GitChange> changes;
  for (std::size_t i = 0; i + 1 < f.size();) {
    std::string status = base::utf8_lossy(f[i]);
    std::transform(status.begin(), status.end(), status.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool two = !status.empty() && (status[0] == 'r' || status[0] == 'c');
    if (two) {
      if (i + 2 >= f.size()) break;
      changes.push_back({base::utf8_lossy(f[i + 2]), base::utf8_lossy(f[i + 1]), status, false});
      i += 3;
    } else {
      changes.push_back({base::utf8_lossy(f[i + 1]), std::nullopt, status, false});
      i += 2;
    }
  }
  return changes;
}

PageRange diff_page_range(std::string_view data, std::uint64_t offset, std::uint32_t max_bytes) {
  std::size_t size = std::clamp<std::uint32_t>(max_bytes, 1, kDiffPageMax);
  std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
  std::size_t end = std::min(data.size(), start + size);
  if (end < data.size()) {
    // Move back only over an incomplete character at the end (at most three bytes), and never
    // so far that the page would be empty: every page advances, whatever the bytes are.
    std::size_t lead = end;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    while (lead > start && end - lead < 3 && (p[lead - 1] & 0xC0) == 0x80) --lead;
    if (lead > start) {
      std::size_t at = lead - 1;
      std::size_t need = sequence_length(p[at]);
      if (need > 1 && at + need > end && at > start) end = at;
    }
  }
  return {start, end};
}

WsResult<protocol::ContentPage> GitService::diff_page(std::vector<std::string> args,
                                                      const std::optional<std::string>& cursor,
                                                      std::uint32_t max_bytes) const {
  const std::uint64_t offset = cursor ? base::parse_u64(*cursor).value_or(0) : 0;
  const std::uint32_t size = std::clamp<std::uint32_t>(max_bytes, 1, kDiffPageMax);
  // Only the page is kept of git's output, and one byte past it tells that more follows: what
  // comes before it is dropped as it is read, and git is stopped once the page is full.
  auto r = run_git_window(root_.root(), args, OutputWindow{offset, size}, GitAccess::Read,
                          children_.get());
  if (!r) return ws_fail(r.error());
  if (!r->out_cut)
    if (auto e = failure(*r)) return ws_fail(std::move(*e));
  auto [start, end] = diff_page_range(r->out, 0, size);
  protocol::ContentPage page;
  page.bytes.assign(r->out.begin() + static_cast<std::ptrdiff_t>(start),
                    r->out.begin() + static_cast<std::ptrdiff_t>(end));
  page.truncated = end < r->out.size();
  if (page.truncated) page.next_cursor = std::to_string(offset + end);
  return page;
}

WsResult<protocol::ContentPage> GitService::git_diff(const Req::GitDiff& args) const {
  std::vector<std::string> a{"diff", "--no-color"};
  using Target = protocol::GitDiffTarget;
  WsStatus chosen =
      std::visit(base::Overloaded{
                     [](const Target::WorkingTree&) -> WsStatus { return {}; },
                     [&](const Target::Staged&) -> WsStatus {
                       a.emplace_back("--cached");
                       return {};
                     },
                     [&](const Target::Path& p) -> WsStatus {
                       if (auto ok = root_.lexical_path(p.path); !ok) return ws_fail(ok.error());
                       a.insert(a.begin(), "--literal-pathspecs");
                       if (p.staged) a.emplace_back("--cached");
                       a.emplace_back("--");
                       a.push_back(p.path);
                       return {};
                     },
                     [&](const Target::Commit& c) -> WsStatus {
                       if (auto ok = check_commit_id(c.oid); !ok) return ws_fail(ok.error());
                       // "X^!" of a commit without parents leaves git one revision, which it
                       // compares with the work tree; a root commit is compared with the empty tree
                       // instead.
                       auto parent = run({"rev-parse", "--verify", "--quiet", c.oid + "^"});
                       if (!parent) return ws_fail(parent.error());
                       auto self = run({"rev-parse", "--verify", "--quiet", c.oid + "^{commit}"});
                       if (!self) return ws_fail(self.error());
                       if (!parent->success() && self->success()) {
                         auto empty = run_checked({"hash-object", "-t", "tree", "/dev/null"});
                         if (!empty) return ws_fail(empty.error());
                         a.emplace_back(base::trim_ascii_whitespace(*empty));
                         a.push_back(c.oid);
                       } else {
                         a.push_back(c.oid + "^!");
                       }
                       return {};
                     },
                 },
                 args.target.value);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return diff_page(std::move(a), args.cursor, args.max_bytes);
}

WsResult<protocol::GitHistoryPage> GitService::git_history(const Req::GitHistory& args) const {
  if (auto ok = ensure_repository(); !ok) return ws_fail(ok.error());
  std::uint64_t skip = 0;
  if (args.cursor) {
    auto v = base::parse_u64(*args.cursor);
    if (!v) return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid history cursor", false);
    skip = *v;
  }
  std::uint32_t page = std::clamp<std::uint32_t>(args.limit, 1, kHistoryPageMax);
  if (!args.reference.empty() && args.reference.front() == '-')
    return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid history reference", false);
  std::vector<std::string> a{"log",
                             "--skip=" + std::to_string(skip),
                             "-n" + std::to_string(page + 1),
                             "--date=unix",
                             "-z",
                             "--pretty=" + std::string(kRecordFormat)};
  if (!args.query.empty()) a.push_back("--grep=" + args.query);
  if (!args.author.empty()) a.push_back("--author=" + args.author);
  if (!args.reference.empty()) a.push_back(args.reference);
  // The output is split as raw bytes, before any text decoding.
  auto r = run(a);
  if (!r) return ws_fail(r.error());
  if (auto e = failure(*r)) return ws_fail(std::move(*e));
  auto items = parse_history_records(r->out);
  if (!items) return ws_fail(WorkspaceErrorCode::Internal, "invalid history output", false);
  protocol::GitHistoryPage out;
  out.items = std::move(*items);
  if (out.items.size() > page) {
    out.items.resize(page);
    std::uint64_t next = skip > UINT64_MAX - page ? UINT64_MAX : skip + page;
    out.next_cursor = std::to_string(next);
  }
  return out;
}

WsResult<protocol::GitCommitDetail> GitService::git_commit_detail(
    const Req::GitCommitDetail& args) const {
  if (auto ok = check_commit_id(args.oid); !ok) return ws_fail(ok.error());
  auto invalid_detail = [] {
    return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid commit detail", false);
  };
  // The id may name an annotated tag (as the ref listing gives it): its detail is the commit
  // it points at. An id that leads to no commit has no detail.
  auto peeled = run({"rev-parse", "--verify", "--quiet", args.oid + "^{commit}"});
  if (!peeled) return ws_fail(peeled.error());
  if (!peeled->success()) {
    if (auto refused = refused_repository()) return ws_fail(std::move(*refused));
    return invalid_detail();
  }
  const std::string oid(base::trim_ascii_whitespace(peeled->out));
  if (oid.empty()) return invalid_detail();
  auto head =
      run({"show", "-s", "-z", "--date=unix", "--pretty=" + std::string(kRecordFormat), oid});
  if (!head) return ws_fail(head.error());
  if (auto e = failure(*head)) return ws_fail(std::move(*e));
  auto items = parse_history_records(head->out);
  if (!items || items->size() != 1) return invalid_detail();
  auto item = std::move(items->front());
  auto body = run_checked({"show", "-s", "--pretty=format:%B", oid});
  if (!body) return ws_fail(body.error());
  // -M: plumbing detects no renames by default, and a rename is what the app shows; --root:
  // the first commit lists the files it added instead of nothing.
  auto tree =
      run({"diff-tree", "--no-commit-id", "--name-status", "-r", "-z", "-M", "--root", oid});
  if (!tree) return ws_fail(tree.error());
  if (auto e = failure(*tree)) return ws_fail(std::move(*e));
  auto page = git_diff(
      {protocol::GitDiffTarget{protocol::GitDiffTarget::Commit{oid}}, args.cursor, args.max_bytes});
  if (!page) return ws_fail(page.error());
  return protocol::GitCommitDetail{std::move(item), std::move(*body),
                                   collect_changed_paths(tree->out), std::move(*page)};
}

}  // namespace velomink::workspace::git
