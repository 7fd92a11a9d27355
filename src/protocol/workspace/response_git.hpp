#pragma once
// Git result records of workspace responses: status and its changes, the result of a git
// change, the repository summary, references, history pages and commit details. Same record
// rules as response_records.hpp; every optional field here is written as nil when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/msgpack/msgpack.hpp"
#include "protocol/workspace/response_records.hpp"

namespace velomink::protocol {

// One changed path (of the git status, or of a commit).
struct GitChange {
  std::string path;                     // the new path of a rename or copy
  std::optional<std::string> old_path;  // the source of a rename or copy
  std::string status;                   // "added", "modified", ... (in a commit: git's letters)
  bool staged = false;

  bool operator==(const GitChange&) const = default;
};

template <>
struct msgpack::RecordTraits<GitChange> {
  static constexpr auto spec() {
    using S = GitChange;
    namespace mp = msgpack;
    return mp::record<S>("GitChange", mp::field<&S::path>("path"),
                         mp::field<&S::old_path>("old_path"), mp::field<&S::status>("status"),
                         mp::field<&S::staged>("staged"));
  }
};

// The current branch, the changed paths and a fingerprint of that state.
struct GitStatus {
  std::string branch;  // empty when HEAD is detached
  std::vector<GitChange> changes;
  std::string fingerprint;  // 64 lower-case hex digits

  bool operator==(const GitStatus&) const = default;
};

template <>
struct msgpack::RecordTraits<GitStatus> {
  static constexpr auto spec() {
    using S = GitStatus;
    namespace mp = msgpack;
    return mp::record<S>("GitStatus", mp::field<&S::branch>("branch"),
                         mp::field<&S::changes>("changes"),
                         mp::field<&S::fingerprint>("fingerprint"));
  }
};

// A short account of the repository state.
struct GitSummary {
  std::string branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t staged_count = 0;
  std::uint32_t unstaged_count = 0;
  std::uint32_t untracked_count = 0;
  std::string fingerprint;

  bool operator==(const GitSummary&) const = default;
};

template <>
struct msgpack::RecordTraits<GitSummary> {
  static constexpr auto spec() {
    using S = GitSummary;
    namespace mp = msgpack;
    return mp::record<S>("GitSummary", mp::field<&S::branch>("branch"),
                         mp::field<&S::upstream>("upstream"), mp::field<&S::ahead>("ahead"),
                         mp::field<&S::behind>("behind"),
                         mp::field<&S::staged_count>("staged_count"),
                         mp::field<&S::unstaged_count>("unstaged_count"),
                         mp::field<&S::untracked_count>("untracked_count"),
                         mp::field<&S::fingerprint>("fingerprint"));
  }
};

// The answer to every request that changes the repository.
struct GitMutationResult {
  std::string operation_id;  // "git-" and the wall clock in milliseconds
  GitSummary summary;        // taken after the change

  bool operator==(const GitMutationResult&) const = default;
};

template <>
struct msgpack::RecordTraits<GitMutationResult> {
  static constexpr auto spec() {
    using S = GitMutationResult;
    namespace mp = msgpack;
    return mp::record<S>("GitMutationResult", mp::field<&S::operation_id>("operation_id"),
                         mp::field<&S::summary>("summary"));
  }
};

// One local branch, remote-tracking branch or tag.
struct GitRef {
  std::string name;        // full name, "refs/heads/main"
  std::string short_name;  // "main"
  std::string kind;        // "local", "remote" or "tag"
  bool current = false;
  std::string oid;

  bool operator==(const GitRef&) const = default;
};

template <>
struct msgpack::RecordTraits<GitRef> {
  static constexpr auto spec() {
    using S = GitRef;
    namespace mp = msgpack;
    return mp::record<S>("GitRef", mp::field<&S::name>("name"),
                         mp::field<&S::short_name>("short_name"), mp::field<&S::kind>("kind"),
                         mp::field<&S::current>("current"), mp::field<&S::oid>("oid"));
  }
};

// One commit of the history.
struct GitHistoryItem {
  std::string oid;
  std::string short_oid;
  std::string subject;
  std::string author;
  std::uint64_t authored_at_unix_ms = 0;
  std::vector<std::string> decorations;  // ref names pointing at the commit
  std::vector<std::string> parent_oids;

  bool operator==(const GitHistoryItem&) const = default;
};

template <>
struct msgpack::RecordTraits<GitHistoryItem> {
  static constexpr auto spec() {
    using S = GitHistoryItem;
    namespace mp = msgpack;
    return mp::record<S>(
        "GitHistoryItem", mp::field<&S::oid>("oid"), mp::field<&S::short_oid>("short_oid"),
        mp::field<&S::subject>("subject"), mp::field<&S::author>("author"),
        mp::field<&S::authored_at_unix_ms>("authored_at_unix_ms"),
        mp::field<&S::decorations>("decorations"), mp::field<&S::parent_oids>("parent_oids"));
  }
};

// One page of the history.
struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;  // commits to skip for the next page; absent at the end

  bool operator==(const GitHistoryPage&) const = default;
};

template <>
struct msgpack::RecordTraits<GitHistoryPage> {
  static constexpr auto spec() {
    using S = GitHistoryPage;
    namespace mp = msgpack;
    return mp::record<S>("GitHistoryPage", mp::field<&S::items>("items"),
                         mp::field<&S::next_cursor>("next_cursor"));
  }
};

// One commit with its message, changed paths and a page of its diff.
struct GitCommitDetail {
  GitHistoryItem item;
  std::string body;
  std::vector<GitChange> changed_paths;
  ContentPage diff;

  bool operator==(const GitCommitDetail&) const = default;
};

template <>
struct msgpack::RecordTraits<GitCommitDetail> {
  static constexpr auto spec() {
    using S = GitCommitDetail;
    namespace mp = msgpack;
    return mp::record<S>("GitCommitDetail", mp::field<&S::item>("item"),
                         mp::field<&S::body>("body"), mp::field<&S::changed_paths>("changed_paths"),
                         mp::field<&S::diff>("diff"));
  }
};

// Adds the exact encoded length of one history item to the counter (keys in the named form).
void git_history_item_encoded_len(const GitHistoryItem& item, msgpack::CountWriter& c);

}  // namespace velomink::protocol
