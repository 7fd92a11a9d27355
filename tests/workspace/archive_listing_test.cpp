// Archive listings: the name rules, the walk's bounds, and each format read from real tools'
// output and from small hand-built files, damaged ones included.

#include <zlib.h>

#include <string>
#include <vector>

#include "preview_support.hpp"
#include "workspace/archive/archive.hpp"

namespace velomink::workspace::test {
namespace {

using protocol::ArchiveEntry;
using protocol::FilePreview;
using Bytes = std::vector<std::uint8_t>;

// Appends the low two bytes of v, lowest byte first, as ZIP stores its integers. Higher bits are
// dropped without a check: 0x12345 is written as 45 23.
void put16(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One entry for build_zip. The defaults describe an ordinary Unix-made entry, so a test sets only
// the field it is about.
struct ZipItem {
  ZipItem(std::string n) : name(std::move(n)) {}  // NOLINT: implicit on purpose, for lists of names
  std::string name;
  std::uint16_t flags = 0x0800;                      // UTF-8 names
  // The year counts from 1980, so 40 is 2020. Seconds in the time field below are stored halved,
  // so 29 there means 58.
  std::uint16_t date = (40 << 9) | (2 << 5) | 29;    // 2020-02-29
  std::uint16_t time = (13 << 11) | (45 << 5) | 29;  // 13:45:58
  // When set, the size goes into the extra field and the central header's 32-bit size becomes all
  // ones, which tells a reader to look there.
  std::optional<std::uint64_t> zip64_size;           // stored in a ZIP64 extra field
  std::uint16_t made_by = 0x031E;                    // Unix, version 3.0
  Bytes extra;                                       // further central extra fields
};

// Ways for build_zip to depart from a consistent archive. An unset optional means the true value
// is written; a set one changes only the number stored, never where the bytes lie. Designated
// initializers must name these fields in declaration order, so reordering them breaks the callers.
struct ZipShape {
  bool zip64_end = false;
  std::optional<std::uint64_t> claimed_entries = std::nullopt;
  std::optional<std::uint64_t> cd_offset = std::nullopt;
  std::optional<std::uint64_t> cd_size = std::nullopt;
  std::uint16_t disk = 0;
  std::optional<std::uint32_t> first_local_offset = std::nullopt;
  bool bad_local_signature = false;
};

// A ZIP of empty stored entries, built field by field.
Bytes build_zip(const std::vector<ZipItem>& items, const ZipShape& shape = {}) {
  // The output is built front to back: local headers, central directory, the optional ZIP64 end
  // record with its locator, then the plain end record. Later parts store offsets of earlier ones,
  // so each offset is taken from out.size() just before its part is appended.
  Bytes out;
  std::vector<std::uint32_t> offsets;
  for (const auto& it : items) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    // The wrong signature differs only in its lowest byte, so the header is still where the
    // directory says and has the right length.
    put32(out, shape.bad_local_signature ? 0x04034b51 : 0x04034b50);
    put16(out, 20);
    put16(out, it.flags);
    put16(out, 0);
    put16(out, it.time);
    put16(out, it.date);
    // The CRC-32 and both sizes are zero, which is correct for an entry without data. They stay
    // zero when zip64_size is set, so the large size is claimed in the central directory alone.
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, it.name.size());
    // No extra field in the local header; the ZIP64 size and ZipItem::extra go only into the
    // central directory.
    put16(out, 0);
    out.insert(out.end(), it.name.begin(), it.name.end());
  }
  const std::uint64_t cd_start = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // The extra bytes are gathered first because their total length is written in the fixed part
    // of the header, ahead of the name.
    Bytes extra;
    if (it.zip64_size) {
      put16(extra, 0x0001);
      // Eight bytes hold just the uncompressed size. A ZIP64 field carries only the values whose
      // 32-bit slots are all ones, and the compressed size below stays a plain zero.
      put16(extra, 8);
      put64(extra, *it.zip64_size);
    }
    extra.insert(extra.end(), it.extra.begin(), it.extra.end());
    put32(out, 0x02014b50);
    put16(out, it.made_by);
    put16(out, 45);
    put16(out, it.flags);
    put16(out, 0);
    put16(out, it.time);
    put16(out, it.date);
    put32(out, 0);
    put32(out, 0);
    put32(out, it.zip64_size ? 0xFFFFFFFF : 0);
    put16(out, it.name.size());
    put16(out, extra.size());
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The external attributes are zero too, so nothing but a trailing slash in the name can mark
    // an entry as a directory.
    put32(out, 0);
    // Only the first entry can be given a false offset; the others keep pointing at their real
    // local headers.
    put32(out, i == 0 && shape.first_local_offset ? *shape.first_local_offset : offsets[i]);
    out.insert(out.end(), it.name.begin(), it.name.end());
    out.insert(out.end(), extra.begin(), extra.end());
  }
  // The size must be measured here, before the end records are appended, or it would count them as
  // part of the directory.
  const std::uint64_t cd_size = shape.cd_size.value_or(out.size() - cd_start);
  const std::uint64_t cd_off = shape.cd_offset.value_or(cd_start);
  const std::uint64_t count = shape.claimed_entries.value_or(items.size());
  if (shape.zip64_end) {
    // The locator written after this record has to give its position, so it is saved before the
    // signature goes out.
    const std::uint64_t rec = out.size();
    put32(out, 0x06064b50);
    // The record's length leaves out its signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 =
    // 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_off);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, shape.disk);
  put16(out, shape.disk);
  // All ones in the count, size and offset send the reader to the ZIP64 record. Without that
  // record the count is cut to 16 bits and the size and offset to 32.
  put16(out, shape.zip64_end ? 0xFFFF : count);
  put16(out, shape.zip64_end ? 0xFFFF : count);
  put32(out, shape.zip64_end ? 0xFFFFFFFF : cd_size);
  put32(out, shape.zip64_end ? 0xFFFFFFFF : cd_off);
  // A zero comment length makes the end record exactly the last 22 bytes of the file.
  put16(out, 0);
  return out;
}

// Names run from prefix0.txt to prefix(n-1).txt in archive order, so a test can tell which entries
// a capped listing kept.
std::vector<ZipItem> numbered(int n, const std::string& prefix = "f") {
  std::vector<ZipItem> v;
  for (int i = 0; i < n; ++i) v.push_back({prefix + std::to_string(i) + ".txt"});
  return v;
}

// Keeps the listing's order, so comparisons check the order of entries as well as their names.
std::vector<std::string> paths(const FilePreview::Archive& a) {
  std::vector<std::string> out;
  for (const auto& e : a.entries) out.push_back(e.path);
  return out;
}

// Backslashes count as separators, also when looking for a parent component. Leading "./" parts
// are removed, while inner "./" and doubled slashes stay. "./" becomes an empty path, which
// differs from the refusal of an empty name. "1:x" passes because a drive is a letter, and "..x"
// because only a whole ".." component is refused.
TEST(ArchiveNames, NormalizeEntryPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ok/file.txt", "ok/file.txt"},
      {"../evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:\\x", std::nullopt},
      {"c:x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {".\\a\\b.txt", "a/b.txt"},
      {"././a/b", "a/b"},
      {"./", ""},
      {"a//b/", "a//b/"},
      {"a/./b", "a/./b"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"1:x", "1:x"},
      {"..x/y", "..x/y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(archive::normalize_entry_path(in), want) << in;
}

// Matching ignores case, and "tar.gz" must be tried before "gz". A name that is nothing but an
// extension still has a format.
TEST(ArchiveNames, FormatFromTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Backup.TAR.GZ", "tar.gz"},
      {"site.tgz", "tgz"},
      {"app.whl", "zip"},
      {"x.JAR", "zip"},
      {"lib.nupkg", "zip"},
      {"a.7z", "7z"},
      {"a.tar", "tar"},
      {"data.csv.gz", "gz"},
      {".gz", "gz"},
      {".7z", "7z"},
  };
  for (auto [name, fmt] : cases) {
    const auto f = archive::format_for(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(archive::format_name(*f), fmt) << name;
  }
  // The extension must come last and follow a dot. The final name ends in .zip but is not valid
  // UTF-8, and it gets no format either.
  for (auto name : {"a.zipx", "tar", "", "a.gz.txt", "\xff.zip"})
    EXPECT_FALSE(archive::format_for(name)) << name;
}

TEST(ArchiveZip, NamesRefusedAndRewritten) {
  TempProject p;
  p.write("names.zip",
          build_zip({{"../evil"}, {"/etc/passwd"}, {"C:\\x"}, {"ok/file.txt"}, {".\\a\\b.txt"}}));
  const auto r = p.read("names.zip");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"ok/file.txt", "a/b.txt"}));
  // Refused names are left out silently; they do not count as further entries.
  EXPECT_FALSE(a->has_more);
  EXPECT_EQ(a->format, "zip");
  EXPECT_EQ(a->path, "names.zip");
  // The default date and time, 2020-02-29 13:45:58, taken as UTC.
  EXPECT_EQ(a->entries[0].modified_unix_seconds, 1582983958u);
}

// An entry name flagged as UTF-8 that is not: one U+FFFD for each maximal invalid subpart, so
// a cut-short sequence is one replacement however many of its bytes are there.
TEST(ArchiveZip, NamesThatAreNotUtf8) {
  TempProject p;
  p.write("bad.zip", build_zip({{"cut\xE2\x82.txt"}, {"ff\xFF\xFE.txt"}, {"sur\xED\xA0\x80"}}));
  const auto r = p.read("bad.zip");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  const std::string R = "\xEF\xBF\xBD";
  // E2 82 begins a valid three-byte sequence, so the pair is one replacement. FF and FE can never
  // begin one and count separately. A0 may not follow ED, so the encoded surrogate falls apart
  // into three.
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"cut" + R + ".txt", "ff" + R + R + ".txt",
                                                 "sur" + R + R + R}));
}

// An Info-ZIP Unicode path extra field: its version, the CRC-32 of the name it stands for and
// the UTF-8 name.
Bytes unicode_path_field(std::string_view for_name, std::string_view utf8, std::uint8_t version = 1,
                         std::uint32_t crc_offset = 0) {
  // A nonzero crc_offset spoils the checksum, as when a tool renames an entry but leaves the old
  // field behind. The sum may exceed 32 bits where the zlib type is wider; put32 keeps the low 32.
  Bytes f;
  put16(f, 0x7075);
  // The 5 covers the version byte and the four CRC bytes in front of the name.
  put16(f, 5 + utf8.size());
  f.push_back(version);
  put32(f, crc32(0, reinterpret_cast<const Bytef*>(for_name.data()),
                 static_cast<uInt>(for_name.size())) +
               crc_offset);
  f.insert(f.end(), utf8.begin(), utf8.end());
  return f;
}

// Names without the UTF-8 flag: the Unicode path field when it belongs to the stored name,
// else UTF-8 from a Unix-made entry that is valid UTF-8, else code page 437.
TEST(ArchiveZip, NamesWithoutTheUtf8Flag) {
  struct Case {
    const char* what;
    std::string raw;
    std::uint16_t flags;
    std::uint16_t made_by;
    Bytes extra;
    std::string want;  // empty: the entry is left out
  };
  const std::string cafe = "docs/caf\xC3\xA9.txt";
  const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md";
  const std::string cafe_cp437 = "docs/caf\x82.txt";  // 0x82 is e-acute in code page 437
  // The same UTF-8 bytes read as code page 437 give one character per byte: C3 becomes U+251C and
  // A9 becomes U+2310.
  const std::string cafe_as_cp437 = "docs/caf\xE2\x94\x9C\xE2\x8C\x90.txt";
  const Case cases[] = {
      {"Unix, UTF-8", cafe, 0, 0x031E, {}, cafe},
      {"Unix, CJK", nihongo, 0, 0x031E, {}, nihongo},
      {"Unix, not UTF-8", cafe_cp437, 0, 0x031E, {}, "docs/caf\xC3\xA9.txt"},
      {"MS-DOS, UTF-8 bytes", cafe, 0, 0x0014, {}, cafe_as_cp437},
      {"MS-DOS, code page 437", cafe_cp437, 0, 0x0014, {}, "docs/caf\xC3\xA9.txt"},
      {"Unicode path field", "???.md", 0, 0x0014, unicode_path_field("???.md", nihongo), nihongo},
      {"Unicode path field, Unix", "x.md", 0, 0x031E, unicode_path_field("x.md", nihongo), nihongo},
      {"field of a renamed entry", "renamed.md", 0, 0x0014,
       unicode_path_field("renamed.md", nihongo, 1, 1), "renamed.md"},
      {"field version 2", "v2.md", 0, 0x0014, unicode_path_field("v2.md", nihongo, 2), "v2.md"},
      {"field after another", "x.md", 0, 0x0014,
       [] {
         // Id 0x5455, length 1 and one byte of data. A reader has to step over it by its length to
         // reach the path field behind it.
         Bytes e = {0x55, 0x54, 0x01, 0x00, 0x03};  // an extended timestamp
         const Bytes u = unicode_path_field("x.md", "\xC3\xBC.md");
         e.insert(e.end(), u.begin(), u.end());
         return e;
       }(),
       "\xC3\xBC.md"},
      {"flag set wins over the field", "flagged.md", 0x0800, 0x0014,
       unicode_path_field("flagged.md", nihongo), "flagged.md"},
      {"field names a path outside", "safe.txt", 0, 0x031E,
       unicode_path_field("safe.txt", "../evil.txt"), ""},
  };
  TempProject p;
  for (const auto& c : cases) {
    ZipItem item{c.raw};
    item.flags = c.flags;
    item.made_by = c.made_by;
    item.extra = c.extra;
    // The second entry shows that the walk goes on after the first, whether that one was renamed
    // or left out.
    p.write("names.zip", build_zip({item, {"last"}}));
    const auto r = p.read("names.zip");
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr) << c.what << ": " << (r ? "" : r.error().message);
    // The name rules apply to the name from the field. When it is refused, the entry is dropped
    // and does not fall back to the harmless stored name.
    if (c.want.empty()) {
      EXPECT_EQ(paths(*a), std::vector<std::string>{"last"}) << c.what;
    } else {
      EXPECT_EQ(paths(*a), (std::vector<std::string>{c.want, "last"})) << c.what;
    }
  }
}

// What Info-ZIP's zip writes on Linux: UTF-8 names, the flag clear, made by Unix.
TEST(ArchiveZip, LinuxZipToolNonAsciiNames) {
  TempProject p;
  ASSERT_TRUE(
      p.sh("mkdir -p src/docs && touch 'src/docs/caf\xC3\xA9.txt' "
           "'src/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md' && cd src && "
           "LC_ALL=C.UTF-8 zip -q -r ../linux.zip docs '\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md'"));
  const auto r = p.read("linux.zip");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"docs/", "docs/caf\xC3\xA9.txt",
                                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md"}));
  EXPECT_TRUE(a->entries[0].is_directory);
}

TEST(ArchiveZip, FiftyEntriesAndHasMore) {
  TempProject p;
  // The 51st entry has a refused name, so the listing is full yet has_more stays false: it reports
  // another entry that could be shown, not just more records.
  auto fifty_then_bad = numbered(50);
  fifty_then_bad.push_back({"../x"});
  const std::tuple<const char*, std::vector<ZipItem>, std::size_t, bool> cases[] = {
      {"120.zip", numbered(120), 50, true},
      {"51.zip", numbered(51), 50, true},
      {"50bad.zip", fifty_then_bad, 50, false},
      {"50.zip", numbered(50), 50, false},
      {"empty.zip", {}, 0, false},
  };
  for (const auto& [name, items, count, more] : cases) {
    p.write(name, build_zip(items));
    const auto r = p.read(name);
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->entries.size(), count) << name;
    EXPECT_EQ(a->has_more, more) << name;
    // front() and back() are undefined on an empty vector, so the empty archive skips them.
    if (count > 0) {
      EXPECT_EQ(a->entries.front().path, "f0.txt");
      EXPECT_EQ(a->entries.back().path, "f" + std::to_string(count - 1) + ".txt");
    }
  }
}

TEST(ArchiveZip, EntryFieldsCodePageAndZip64) {
  TempProject p;
  // This entry is marked as made by Unix, but 0x81 alone is not valid UTF-8, so the name falls
  // through to code page 437.
  ZipItem cp437{"men\x81.txt"};  // 0x81 is u-umlaut in code page 437
  cp437.flags = 0;
  ZipItem no_date{"nodate.txt"};
  no_date.date = (40 << 9) | (0 << 5) | 10;  // month 0
  ZipItem day0{"day0.txt"};
  day0.date = (40 << 9) | (3 << 5) | 0;
  ZipItem big{"big.bin"};
  // 5 GiB does not fit in 32 bits, so the expected size can come only from the extra field.
  big.zip64_size = 5'368'709'120;
  p.write("fields.zip",
          build_zip({cp437, no_date, day0, big, {"docs/"}, {"win\\"}}, {.zip64_end = true}));
  const auto r = p.read("fields.zip");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  ASSERT_EQ(a->entries.size(), 6u);
  EXPECT_EQ(a->entries[0].path, "men\xC3\xBC.txt");
  // An impossible date costs the entry its time, not its place in the listing.
  EXPECT_EQ(a->entries[1].modified_unix_seconds, std::nullopt);
  EXPECT_EQ(a->entries[2].modified_unix_seconds, std::nullopt);
  EXPECT_EQ(a->entries[3].size, 5'368'709'120u);
  EXPECT_FALSE(a->entries[3].is_directory);
  EXPECT_EQ(a->entries[4], (ArchiveEntry{"docs/", true, 0, 1582983958}));
  // The backslash is rewritten first, and the resulting trailing slash makes this a directory.
  EXPECT_EQ(a->entries[5].path, "win/");
  EXPECT_TRUE(a->entries[5].is_directory);
}

TEST(ArchiveZip, RealZipTool) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "mkdir -p src/docs && for i in $(seq 1 120); do echo $i > src/f$i.txt; done && "
      "echo hello > src/docs/readme && cd src && zip -q -r ../tool.zip docs f1.txt f2.txt f3.txt"));
  const auto r = p.read("tool.zip");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  // zip -r adds the docs directory itself and the readme inside it; with the three named files
  // that makes five.
  ASSERT_EQ(a->entries.size(), 5u);
  EXPECT_EQ(a->entries[0].path, "docs/");
  EXPECT_TRUE(a->entries[0].is_directory);
  EXPECT_EQ(a->entries[1].path, "docs/readme");
  EXPECT_EQ(a->entries[1].size, 6u);
  EXPECT_EQ(a->entries[2].path, "f1.txt");
  ASSERT_TRUE(a->entries[2].modified_unix_seconds);
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  // The values are unsigned, so the smaller is subtracted from the larger; otherwise a time ahead
  // of now would wrap to a huge number. Two days is wider than any time zone offset.
  EXPECT_LT(*a->entries[2].modified_unix_seconds > now ? *a->entries[2].modified_unix_seconds - now
                                                       : now - *a->entries[2].modified_unix_seconds,
            86'400u * 2);  // stored in local time, read as UTC
  ASSERT_TRUE(p.sh("cd src && zip -q ../many.zip f*.txt"));
  const auto m = p.read("many.zip");
  const auto* ma = as<FilePreview::Archive>(m);
  ASSERT_NE(ma, nullptr);
  EXPECT_EQ(ma->entries.size(), 50u);
  EXPECT_TRUE(ma->has_more);
}

TEST(ArchiveZip, HostileDirectories) {
  TempProject p;
  const auto one = numbered(3);
  Bytes truncated = build_zip(one);
  // Three entries make 108 bytes of local headers, 156 of directory and 22 of end record. Half of
  // those 286 bytes ends inside the first directory header, so the end record is gone.
  truncated.resize(truncated.size() / 2);
  // Each case damages one claim of an otherwise sound archive, apart from the truncated and text
  // ones. The million entries need the ZIP64 record, since a 16-bit count cannot hold them, and
  // are claimed over a directory of 156 bytes.
  const std::pair<const char*, Bytes> cases[] = {
      {"outside.zip", build_zip(one, {.cd_offset = 1'000'000})},
      {"cd-past-end.zip", build_zip(one, {.cd_size = 100'000})},
      {"million.zip", build_zip(one, {.zip64_end = true, .claimed_entries = 1'000'000})},
      {"absurd64.zip",
       build_zip(one, {.zip64_end = true, .cd_offset = 1ull << 62, .cd_size = 1ull << 63})},
      {"multidisk.zip", build_zip(one, {.disk = 1})},
      {"local-past-end.zip", build_zip(one, {.first_local_offset = 0x7FFFFFF0})},
      {"bad-local.zip", build_zip(one, {.bad_local_signature = true})},
      {"truncated.zip", truncated},
      {"text.zip", Bytes{'h', 'e', 'l', 'l', 'o'}},
  };
  // One bad local header is enough to refuse the whole archive: no partial listing of the
  // remaining entries is accepted.
  for (const auto& [name, bytes] : cases) {
    p.write(name, bytes);
    const auto r = p.read(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "archive could not be read") << name;
    EXPECT_EQ(r.error().code, protocol::WorkspaceErrorCode::InvalidRequest) << name;
  }
}

TEST(ArchiveZip, TooLargeIsNotOpened) {
  TempProject p;
  p.sparse("huge.zip", "", 300ull << 20);
  const auto r = p.read("huge.zip");
  const auto* t = as<FilePreview::TooLarge>(r);
  ASSERT_NE(t, nullptr);
  // The limit is 256 MiB. A file above it yields a TooLarge preview, which is a successful result
  // and not an error.
  EXPECT_EQ(t->limit, 268'435'456u);
  EXPECT_EQ(t->size, 300ull << 20);
}

TEST(ArchiveWalk, SpentBudgetStopsBeforeTheFirstEntry) {
  TempProject p;
  p.write("a.zip", build_zip(numbered(3)));
  ASSERT_TRUE(p.sh("echo x > a.txt && tar cf a.tar a.txt"));
  for (auto name : {"a.zip", "a.tar"}) {
    const auto path = p.root() / name;
    // The walk is called directly because this test has to pass its own time budget, here zero.
    // The descriptor is opened by the test, which closes it before the assertions on the result,
    // as a failed ASSERT returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto r = archive::preview_archive({fd, 0, fs::file_size(path)}, name, name,
                                            std::chrono::nanoseconds(0));
    ::close(fd);
    // Two checks: the call succeeded, and the result it carries is not empty.
    ASSERT_TRUE(r && *r) << name;
    const auto* a = std::get_if<FilePreview::Archive>(&(*r)->value);
    ASSERT_NE(a, nullptr);
    // Running out of time is no error. The listing is empty with has_more set, which tells it
    // apart from an archive that has no entries.
    EXPECT_TRUE(a->entries.empty()) << name;
    EXPECT_TRUE(a->has_more) << name;
  }
}

}  // namespace
}  // namespace velomink::workspace::test
