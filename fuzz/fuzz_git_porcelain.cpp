// git's machine-readable output as the workspace reads it, byte 0 choosing the parser: status
// --porcelain=v1 -z, diff-tree -z --name-status, for-each-ref lines, remote ref lines and log -z
// records. Whatever git (or a hostile repository's names) prints, every text read from it is
// valid UTF-8 where the reader makes it so, and nothing crashes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "workspace/git/git_service.hpp"

namespace {

namespace vg = velomink::workspace::git;
using velomink::fuzz::check;
using velomink::fuzz::valid_utf8;

void status(std::string_view out, std::uint8_t layout) {
  // the project at the top level, in a subdirectory, and a top level outside the project
  static const std::filesystem::path kRoots[][2] = {
      {"/work/p", "/work/p"}, {"/work/p/sub", "/work/p"}, {"/work/p", "/work/q"}};
  const auto& [root, top] = kRoots[layout % 3];
  const auto changes = vg::parse_status_entries(out, root, top);
  if (!changes) {
    check(!changes.error().message.empty(), "an error without a message");
    return;
  }
  for (const auto& c : *changes) {
    check(valid_utf8(c.path) && (!c.old_path || valid_utf8(*c.old_path)), "a path not UTF-8");
    check(valid_utf8(c.status), "a status not UTF-8");
  }
  check(std::is_sorted(changes->begin(), changes->end(),
                       [](const auto& a, const auto& b) { return a.path < b.path; }),
        "changes out of order");
  (void)vg::status_fingerprint("main", *changes);
}

void diff_tree(std::string_view out) {
  for (const auto& c : vg::collect_changed_paths(out)) {
    check(valid_utf8(c.path) && (!c.old_path || valid_utf8(*c.old_path)), "a path not UTF-8");
    check(valid_utf8(c.status), "a status not UTF-8");
  }
}

void refs(std::string_view out) {
  // as the ref listing cuts for-each-ref's output
  while (!out.empty()) {
    const auto nl = out.find('\n');
    auto line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto ref = vg::parse_ref_line(line, "main")) {
      check(ref->kind == "local" || ref->kind == "remote" || ref->kind == "tag",
            "a ref of another kind");
      check(!ref->current || ref->kind == "local", "a current ref that is no branch");
    }
  }
}

void remote_refs(std::string_view out) {
  const auto pairs = vg::parse_remote_ref_lines(out);
  for (std::size_t i = 1; i < pairs.size(); ++i)
    check(pairs[i - 1].first < pairs[i].first, "remote refs not sorted and unique");
}

void log_records(std::string_view out) {
  // `log -z` output in the history format: seven fields a record, each ended by NUL
  const auto items = vg::parse_history_records(out);
  if (!items) return;
  std::size_t fields = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\0'));
  if (!out.empty() && out.back() != '\0') ++fields;
  check(items->size() * 7 == fields, "records that do not match the fields");
  for (const auto& item : *items) {
    check(valid_utf8(item.oid) && valid_utf8(item.short_oid) && valid_utf8(item.subject) &&
              valid_utf8(item.author),
          "a history text not UTF-8");
    for (const auto& d : item.decorations) check(valid_utf8(d) && !d.empty(), "a bad decoration");
    for (const auto& p : item.parent_oids) check(valid_utf8(p) && !p.empty(), "a bad parent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view out = velomink::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      status(out, data[0] / 5);
      break;
    case 1:
      diff_tree(out);
      break;
    case 2:
      refs(out);
      break;
    case 3:
      remote_refs(out);
      break;
    default:
      log_records(out);
      break;
  }
  return 0;
}
