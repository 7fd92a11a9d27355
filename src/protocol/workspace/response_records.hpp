#pragma once
// Result records of workspace responses, apart from git: the capabilities, directory and
// search pages, file previews with their archive and database listings, content pages (one
// page of a long text such as a diff) and the workspace shell records.
//
// Every record is a declaration on the wire machine: written as a map of its fields in
// declaration order (an absent optional as nil, except the fields marked "left out when
// absent"), read as a map (keys by name, bin or index, any order, unknown keys skipped) or as
// an array of its fields, directly or from a buffered value.
//
// Byte vectors of these records (image bytes, content pages, shell snapshots) are read from a
// bin or an array of integers on both paths, so a response whose value is buffered (it came
// before its kind) still reads the bin that the writer puts there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"

namespace velomink::protocol {

using base::Bytes;

// A byte vector field of a response record: written as bin (empty: 0x90); read from a bin or
// an array of integers 0..255, on the direct and on the buffered path.
struct ResponseBytesCodec : msgpack::Codec<Bytes> {
  static msgpack::DecodeResult<Bytes> read_buffered(msgpack::BufferedRef v) {
    if (v.kind() == msgpack::BufferedKind::Bytes) return Bytes(v.bytes().begin(), v.bytes().end());
    return msgpack::Codec<Bytes>::read_buffered(v);
  }
};

// ---- capabilities ----------------------------------------------------------------------------

// Which workspace services the program offers and the limits it applies.
struct WorkspaceCapabilities {
  bool files = false;
  bool git_read = false;
  bool git_write = false;
  bool shell = false;
  std::uint16_t directory_page_size = 0;
  std::uint16_t directory_entry_limit = 0;
  std::uint16_t git_history_page_size = 0;
  std::uint32_t text_preview_limit = 0;
  std::uint32_t image_preview_limit = 0;
  std::uint8_t shell_limit = 0;

  bool operator==(const WorkspaceCapabilities&) const = default;
};

template <>
struct msgpack::RecordTraits<WorkspaceCapabilities> {
  static constexpr auto spec() {
    using S = WorkspaceCapabilities;
    namespace mp = msgpack;
    return mp::record<S>("WorkspaceCapabilities", mp::field<&S::files>("files"),
                         mp::field<&S::git_read>("git_read"), mp::field<&S::git_write>("git_write"),
                         mp::field<&S::shell>("shell"),
                         mp::field<&S::directory_page_size>("directory_page_size"),
                         mp::field<&S::directory_entry_limit>("directory_entry_limit"),
                         mp::field<&S::git_history_page_size>("git_history_page_size"),
                         mp::field<&S::text_preview_limit>("text_preview_limit"),
                         mp::field<&S::image_preview_limit>("image_preview_limit"),
                         mp::field<&S::shell_limit>("shell_limit"));
  }
};

// ---- directory and search pages ------------------------------------------------------------

// One file-system entry of a directory page or a search result.
struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;  // left out when absent

  bool operator==(const DirectoryEntry&) const = default;
};

template <>
struct msgpack::RecordTraits<DirectoryEntry> {
  static constexpr auto spec() {
    using S = DirectoryEntry;
    namespace mp = msgpack;
    return mp::record<S>(
        "DirectoryEntry", mp::field<&S::name>("name"), mp::field<&S::path>("path"),
        mp::field<&S::is_directory>("is_directory"), mp::field<&S::size>("size"),
        mp::field<&S::modified_unix_seconds>("modified_unix_seconds").omit_when_absent());
  }
};

// One page of a directory listing.
struct DirectoryPage {
  std::string path;  // as the request gave it
  std::vector<DirectoryEntry> entries;
  std::optional<std::uint16_t> next_offset;  // present exactly when has_more
  bool has_more = false;
  bool capped = false;

  bool operator==(const DirectoryPage&) const = default;
};

template <>
struct msgpack::RecordTraits<DirectoryPage> {
  static constexpr auto spec() {
    using S = DirectoryPage;
    namespace mp = msgpack;
    return mp::record<S>("DirectoryPage", mp::field<&S::path>("path"),
                         mp::field<&S::entries>("entries"),
                         mp::field<&S::next_offset>("next_offset"),
                         mp::field<&S::has_more>("has_more"), mp::field<&S::capped>("capped"));
  }
};

// The entries of the project whose path matches a search query.
struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;

  bool operator==(const FileSearchPage&) const = default;
};

template <>
struct msgpack::RecordTraits<FileSearchPage> {
  static constexpr auto spec() {
    using S = FileSearchPage;
    namespace mp = msgpack;
    return mp::record<S>("FileSearchPage", mp::field<&S::entries>("entries"),
                         mp::field<&S::capped>("capped"));
  }
};

// ---- archive and database listings ----------------------------------------------------------

// One entry of an archive's table of contents.
struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;  // left out when absent

  bool operator==(const ArchiveEntry&) const = default;
};

template <>
struct msgpack::RecordTraits<ArchiveEntry> {
  static constexpr auto spec() {
    using S = ArchiveEntry;
    namespace mp = msgpack;
    return mp::record<S>(
        "ArchiveEntry", mp::field<&S::path>("path"), mp::field<&S::is_directory>("is_directory"),
        mp::field<&S::size>("size"),
        mp::field<&S::modified_unix_seconds>("modified_unix_seconds").omit_when_absent());
  }
};

// One column of a database table or view.
struct DatabaseColumn {
  std::string name;
  std::string declared_type;  // empty when none was declared
  bool nullable = false;
  bool primary_key = false;

  bool operator==(const DatabaseColumn&) const = default;
};

template <>
struct msgpack::RecordTraits<DatabaseColumn> {
  static constexpr auto spec() {
    using S = DatabaseColumn;
    namespace mp = msgpack;
    return mp::record<S>("DatabaseColumn", mp::field<&S::name>("name"),
                         mp::field<&S::declared_type>("declared_type"),
                         mp::field<&S::nullable>("nullable"),
                         mp::field<&S::primary_key>("primary_key"));
  }
};

// One table, view or index of a database file.
struct DatabaseObject {
  std::string name;
  std::string kind;                       // "table", "view" or "index"
  std::optional<std::string> table_name;  // an index's table; left out when absent
  std::vector<DatabaseColumn> columns;

  bool operator==(const DatabaseObject&) const = default;

  // Adds the object's exact encoded length to the counter, as its writer writes it.
  static void encoded_size(const DatabaseObject& o, msgpack::CountWriter& c);
};

template <>
struct msgpack::RecordTraits<DatabaseObject> {
  static constexpr auto spec() {
    using S = DatabaseObject;
    namespace mp = msgpack;
    return mp::record<S>("DatabaseObject", mp::field<&S::name>("name"), mp::field<&S::kind>("kind"),
                         mp::field<&S::table_name>("table_name").omit_when_absent(),
                         mp::field<&S::columns>("columns"));
  }
};

// ---- file previews ------------------------------------------------------------------------

struct FilePreview;

}  // namespace velomink::protocol

// The preview kinds in wire index order: X(name, alternative of FilePreview).
// clang-format off
#define VM_WORKSPACE_PREVIEW_KINDS(X) \
  X("text", Text)                     \
  X("image", Image)                   \
  X("archive", Archive)               \
  X("database", Database)             \
  X("binary", Binary)                 \
  X("too_large", TooLarge)
// clang-format on

namespace velomink::protocol::msgpack {
// {"kind": name, field: value, ...}; read also as [name, field values...]. The fields beside
// the kind are always read by the buffered rules.
template <>
struct InternalEnumTraits<FilePreview> {
  static constexpr std::string_view name = "FilePreview";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_WORKSPACE_PREVIEW_KINDS(VM_PROTOCOL_KIND_NAME)});
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// A preview of one project file in one of six kinds.
struct FilePreview {
  struct Text {
    std::string path;
    std::string language;
    std::string content;
    bool truncated = false;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string path;
    std::string mime;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes bytes;  // the file itself or a JPEG thumbnail
    bool truncated = false;
    bool operator==(const Image&) const = default;
  };
  struct Archive {
    std::string path;
    std::string format;  // "zip", "7z", "tar", "tar.gz", "tgz" or "gz"
    std::vector<ArchiveEntry> entries;
    bool has_more = false;
    bool operator==(const Archive&) const = default;
  };
  struct Database {
    std::string path;
    std::string format;  // "sqlite"
    std::uint64_t size = 0;
    std::vector<DatabaseObject> objects;
    bool has_more = false;
    bool operator==(const Database&) const = default;
  };
  struct Binary {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const Binary&) const = default;
  };
  struct TooLarge {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;  // the limit the file exceeds
    bool operator==(const TooLarge&) const = default;
  };

  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_WORKSPACE_PREVIEW_KINDS);
  Variant value;

  bool operator==(const FilePreview&) const = default;
};

template <>
struct msgpack::RecordTraits<FilePreview::Text> {
  static constexpr auto spec() {
    using S = FilePreview::Text;
    namespace mp = msgpack;
    return mp::struct_variant<S>(
        "FilePreview::Text", mp::field<&S::path>("path"), mp::field<&S::language>("language"),
        mp::field<&S::content>("content"), mp::field<&S::truncated>("truncated"));
  }
};
template <>
struct msgpack::RecordTraits<FilePreview::Image> {
  static constexpr auto spec() {
    using S = FilePreview::Image;
    namespace mp = msgpack;
    return mp::struct_variant<S>(
        "FilePreview::Image", mp::field<&S::path>("path"), mp::field<&S::mime>("mime"),
        mp::field<&S::width>("width"), mp::field<&S::height>("height"),
        mp::field<&S::bytes, ResponseBytesCodec>("bytes"), mp::field<&S::truncated>("truncated"));
  }
};
template <>
struct msgpack::RecordTraits<FilePreview::Archive> {
  static constexpr auto spec() {
    using S = FilePreview::Archive;
    namespace mp = msgpack;
    return mp::struct_variant<S>("FilePreview::Archive", mp::field<&S::path>("path"),
                                 mp::field<&S::format>("format"), mp::field<&S::entries>("entries"),
                                 mp::field<&S::has_more>("has_more"));
  }
};
template <>
struct msgpack::RecordTraits<FilePreview::Database> {
  static constexpr auto spec() {
    using S = FilePreview::Database;
    namespace mp = msgpack;
    return mp::struct_variant<S>("FilePreview::Database", mp::field<&S::path>("path"),
                                 mp::field<&S::format>("format"), mp::field<&S::size>("size"),
                                 mp::field<&S::objects>("objects"),
                                 mp::field<&S::has_more>("has_more"));
  }
};
template <>
struct msgpack::RecordTraits<FilePreview::Binary> {
  static constexpr auto spec() {
    using S = FilePreview::Binary;
    namespace mp = msgpack;
    return mp::struct_variant<S>("FilePreview::Binary", mp::field<&S::path>("path"),
                                 mp::field<&S::size>("size"));
  }
};
template <>
struct msgpack::RecordTraits<FilePreview::TooLarge> {
  static constexpr auto spec() {
    using S = FilePreview::TooLarge;
    namespace mp = msgpack;
    return mp::struct_variant<S>("FilePreview::TooLarge", mp::field<&S::path>("path"),
                                 mp::field<&S::size>("size"), mp::field<&S::limit>("limit"));
  }
};

// ---- content pages --------------------------------------------------------------------------

// One page of a long text fetched piece by piece (a diff).
struct ContentPage {
  Bytes bytes;
  std::optional<std::string> next_cursor;  // decimal byte offset of the next page
  bool truncated = false;                  // true exactly when next_cursor is present

  bool operator==(const ContentPage&) const = default;
};

template <>
struct msgpack::RecordTraits<ContentPage> {
  static constexpr auto spec() {
    using S = ContentPage;
    namespace mp = msgpack;
    return mp::record<S>("ContentPage", mp::field<&S::bytes, ResponseBytesCodec>("bytes"),
                         mp::field<&S::next_cursor>("next_cursor"),
                         mp::field<&S::truncated>("truncated"));
  }
};

// ---- workspace shell ------------------------------------------------------------------------

// One workspace shell.
struct ShellDescriptor {
  std::string shell_id;  // "shell-" and a process-wide counter from 1
  std::string title;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t last_output_seq = 0;  // output chunks read so far
  bool exited = false;
  std::optional<std::int32_t> exit_code;

  bool operator==(const ShellDescriptor&) const = default;
};

template <>
struct msgpack::RecordTraits<ShellDescriptor> {
  static constexpr auto spec() {
    using S = ShellDescriptor;
    namespace mp = msgpack;
    return mp::record<S>("ShellDescriptor", mp::field<&S::shell_id>("shell_id"),
                         mp::field<&S::title>("title"), mp::field<&S::cols>("cols"),
                         mp::field<&S::rows>("rows"),
                         mp::field<&S::last_output_seq>("last_output_seq"),
                         mp::field<&S::exited>("exited"), mp::field<&S::exit_code>("exit_code"));
  }
};

// A shell together with a stretch of its output.
struct ShellSnapshot {
  ShellDescriptor descriptor;
  std::uint64_t first_output_seq = 0;
  std::uint64_t last_output_seq = 0;
  Bytes bytes;
  bool complete_screen = false;

  bool operator==(const ShellSnapshot&) const = default;
};

template <>
struct msgpack::RecordTraits<ShellSnapshot> {
  static constexpr auto spec() {
    using S = ShellSnapshot;
    namespace mp = msgpack;
    return mp::record<S>("ShellSnapshot", mp::field<&S::descriptor>("descriptor"),
                         mp::field<&S::first_output_seq>("first_output_seq"),
                         mp::field<&S::last_output_seq>("last_output_seq"),
                         mp::field<&S::bytes, ResponseBytesCodec>("bytes"),
                         mp::field<&S::complete_screen>("complete_screen"));
  }
};

// The payload of the `shell_created` kind: a ShellSnapshot, written and read exactly as one. A
// type of its own because the `shell_snapshot` kind carries the same record.
struct ShellCreated {
  ShellSnapshot snapshot;
  bool operator==(const ShellCreated&) const = default;
};

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {
template <>
struct Codec<protocol::ShellCreated> {
  using T = protocol::ShellCreated;
  using Inner = Codec<protocol::ShellSnapshot>;
  static std::string expecting() { return Inner::expecting(); }
  template <class S>
  static void write(Writer<S>& w, const T& v) {
    Inner::write(w, v.snapshot);
  }
  static DecodeResult<T> read(Reader& r) { return wrap(Inner::read(r)); }
  static DecodeResult<T> read_buffered(BufferedRef b) { return wrap(Inner::read_buffered(b)); }
  static DecodeResult<T> from_byte(std::uint8_t b) { return wrap(Inner::from_byte(b)); }

 private:
  static DecodeResult<T> wrap(DecodeResult<protocol::ShellSnapshot> s) {
    if (!s) return decode_fail(std::move(s).error());
    return T{std::move(*s)};
  }
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// Adds the exact encoded length of one directory entry / shell descriptor to the counter (keys
// included in the named form; a left-out optional is not counted).
void directory_entry_encoded_len(const DirectoryEntry& e, msgpack::CountWriter& c);
void shell_descriptor_encoded_len(const ShellDescriptor& d, msgpack::CountWriter& c);

}  // namespace velomink::protocol
