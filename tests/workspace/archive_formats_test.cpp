// Tar, tar over gzip, single gzip and 7z listings, from real tools and hand-built damage.

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <locale.h>
#include <sys/resource.h>

#include "preview_support.hpp"
#include "seven_zip_bomb.hpp"
#include "workspace/archive/archive.hpp"

namespace velomink::workspace::test {
namespace {

using protocol::ArchiveEntry;
using protocol::FilePreview;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> paths(const FilePreview::Archive& a) {
  std::vector<std::string> out;
  for (const auto& e : a.entries) out.push_back(e.path);
  return out;
}

// One 512-byte ustar header with the given size field text and type flag.
std::string tar_header(const std::string& name, const std::string& size_field, char type) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
  std::memcpy(&h[100], "0000644", 7);
  std::memcpy(&h[108], "0000000", 7);
  std::memcpy(&h[116], "0000000", 7);
  std::memcpy(&h[124], size_field.data(), std::min<std::size_t>(size_field.size(), 12));
  std::memcpy(&h[136], "14000000000", 11);
  h[156] = type;
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(&h[148], chk, 7);
  return h;
}

TEST(ArchiveTar, RealTarListing) {
  TempProject p;
  ASSERT_TRUE(
      p.sh("mkdir -p t/sub && printf 12345 > t/a.txt && printf xy > t/sub/b.txt && "
           "touch -d @1600000000 t/a.txt && tar cf plain.tar -C t a.txt sub && "
           "tar czf gz.tar.gz -C t a.txt sub && cp gz.tar.gz site.tgz"));
  for (auto [name, fmt] :
       {std::pair{"plain.tar", "tar"}, {"gz.tar.gz", "tar.gz"}, {"site.tgz", "tgz"}}) {
    const auto r = p.read(name);
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr) << name << ": " << (r ? "" : r.error().message);
    EXPECT_EQ(a->format, fmt);
    EXPECT_EQ(paths(*a), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"})) << name;
    EXPECT_EQ(a->entries[0], (ArchiveEntry{"a.txt", false, 5, 1600000000}));
    EXPECT_TRUE(a->entries[1].is_directory);
    EXPECT_EQ(a->entries[2].size, 2u);
    EXPECT_FALSE(a->has_more);
  }
}

// A directory entry's header may carry a size (no data follows it): the listing shows that
// size, as `tar -tv` does, whether the header comes after file data, after a long-name entry
// or anywhere in a compressed stream, across the decompressor's block boundaries too.
TEST(ArchiveTar, DirectoryEntryWithASize) {
  struct Want {
    std::string path;
    bool is_directory;
    std::uint64_t size;
  };
  std::vector<Want> want;
  std::string tar;
  const auto octal = [](std::uint64_t v) {
    char f[12];
    std::snprintf(f, sizeof f, "%011llo", static_cast<unsigned long long>(v));
    return std::string(f);
  };
  const auto file = [&](const std::string& name, std::size_t n, std::uint32_t seed) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    data.resize((n + 511) / 512 * 512, '\0');
    tar += tar_header(name, octal(n), '0') + data;
    want.push_back({name, false, n});
  };
  const auto dir = [&](const std::string& name, std::uint64_t size) {
    if (name.size() > 100) {
      std::string link = name + '\0';
      const std::size_t n = link.size();
      link.resize((n + 511) / 512 * 512, '\0');
      tar += tar_header("././@LongLink", octal(n), 'L') + link;
    }
    tar += tar_header(name.substr(0, 100), octal(size), '5');
    want.push_back({name, true, size});
  };
  file("big.bin", 10'000, 1);
  dir("ustar/dirtype-with-size/", 255);
  file("ustar/regtype", 3, 2);
  dir(std::string(120, 'd') + "/", 1000);
  dir("empty-dir/", 0);
  // Incompressible data of uneven lengths puts the later headers at every kind of offset in
  // the inflated blocks.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    file("noise" + std::to_string(i), 1500 * i + 37 * i * i, i);
    dir("d" + std::to_string(i) + "/", 100 + i);
  }
  tar += std::string(1024, '\0');

  TempProject p;
  p.write("sized.tar", Bytes(tar.begin(), tar.end()));
  ASSERT_TRUE(p.sh("gzip -c sized.tar > sized.tar.gz"));
  for (auto name : {"sized.tar", "sized.tar.gz"}) {
    const auto r = p.read(name);
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr) << name << ": " << (r ? "" : r.error().message);
    ASSERT_EQ(a->entries.size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(a->entries[i].path, want[i].path) << name;
      EXPECT_EQ(a->entries[i].is_directory, want[i].is_directory) << name << " " << want[i].path;
      EXPECT_EQ(a->entries[i].size, want[i].size) << name << " " << want[i].path;
    }
    EXPECT_FALSE(a->has_more) << name;
  }
}

// Tar names are bytes; those that are not UTF-8 reach the listing with U+FFFD in their place.
TEST(ArchiveTar, NamesThatAreNotUtf8) {
  TempProject p;
  const std::string tar = tar_header("a\xE2\x82z.txt", "00000000000", '0') +
                          tar_header("b\xFF.txt", "00000000000", '0') + std::string(1024, '\0');
  p.write("bad.tar", Bytes(tar.begin(), tar.end()));
  const auto r = p.read("bad.tar");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"a\xEF\xBF\xBDz.txt", "b\xEF\xBF\xBD.txt"}));
}

TEST(ArchiveTar, CutShortAndNotATar) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "head -c 3000 /dev/urandom > one && head -c 3000 /dev/urandom > two && "
      "tar cf cut.tar one two && truncate -s 5000 cut.tar && echo 'plain words' > x.tar && "
      "echo 'plain words' > y.tgz && tar cf 60.tar $(for i in $(seq 1 60); do echo one; done)"));
  const auto r = p.read("cut.tar");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(a->has_more);
  for (auto name : {"x.tar", "y.tgz"}) {
    const auto bad = p.read(name);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().message, "archive could not be read");
  }
  const auto many = p.read("60.tar");
  const auto* m = as<FilePreview::Archive>(many);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->entries.size(), 50u);
  EXPECT_TRUE(m->has_more);
}

TEST(ArchiveTar, HostileHeaders) {
  TempProject p;
  const std::string end(1024, '\0');
  const std::string good = tar_header("good.txt", "00000000000", '0');
  // Base-256 size fields: all ones is -1; a huge positive one overflows 64 bits.
  const std::string negative =
      tar_header("neg", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", '0');
  const std::string overflow =
      tar_header("big", "\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", '0');
  // A GNU long name that claims 8 GiB and then the file just ends.
  const std::string endless =
      tar_header("././@LongLink", "77777777777", 'L') + std::string(4096, 'n');
  const std::pair<const char*, std::string> first_bad[] = {
      {"neg.tar", negative + end}, {"overflow.tar", overflow + end}, {"endless.tar", endless}};
  for (const auto& [name, bytes] : first_bad) {
    p.write(name, bytes);
    const auto r = p.read(name);
    // Either refused whole, or listed with the damage at its end; never more than the header.
    if (r) {
      const auto* a = as<FilePreview::Archive>(r);
      ASSERT_NE(a, nullptr) << name;
      EXPECT_LE(a->entries.size(), 1u) << name;
    } else {
      EXPECT_EQ(r.error().message, "archive could not be read") << name;
    }
  }
  p.write("late.tar", good + endless);
  const auto r = p.read("late.tar");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(paths(*a), std::vector<std::string>{"good.txt"});
  EXPECT_TRUE(a->has_more);
}

TEST(ArchiveTar, GzipOver64MiBListsOnlyItsFirst64MiB) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "echo first > first.txt && head -c 70000000 /dev/zero > big.bin && echo last > last.txt && "
      "tar czf big.tar.gz first.txt big.bin last.txt && rm big.bin"));
  const auto r = p.read("big.tar.gz");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"first.txt", "big.bin"}));
  EXPECT_EQ(a->entries[1].size, 70'000'000u);
  EXPECT_TRUE(a->has_more);
}

Bytes gzip_header(std::uint8_t flags, const std::string& name, std::uint32_t mtime) {
  Bytes b = {0x1F, 0x8B, 8, flags};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(mtime >> (8 * i)));
  b.push_back(0);
  b.push_back(3);
  if (flags & 0x08) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  return b;
}

TEST(ArchiveGzip, SingleFileEntry) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "printf 'a,b\\n1,2\\n' > data.csv && gzip -n -k data.csv && mv data.csv notes.csv && "
      "gzip -k notes.csv && touch -d @1700000000 notes.csv && gzip -c notes.csv > renamed.gz"));
  {
    const auto r = p.read("data.csv.gz");
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->format, "gz");
    EXPECT_EQ(a->entries, (std::vector<ArchiveEntry>{{"data.csv", false, 8, std::nullopt}}));
    EXPECT_FALSE(a->has_more);
  }
  {
    const auto r = p.read("renamed.gz");  // the header's stored name and time win
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->entries, (std::vector<ArchiveEntry>{{"notes.csv", false, 8, 1700000000}}));
  }
  // A refused stored name falls back to the file name; a 4 GiB claim is just a number.
  Bytes evil = gzip_header(0x08, "../x", 0);
  evil.insert(evil.end(), {1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF});
  p.write("data.csv.gz", evil);
  const auto r = p.read("data.csv.gz");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->entries,
            (std::vector<ArchiveEntry>{{"data.csv", false, 4'294'967'295u, std::nullopt}}));
}

TEST(ArchiveGzip, DamagedHeaders) {
  TempProject p;
  Bytes reserved = gzip_header(0x20, "", 0);
  reserved.insert(reserved.end(), 8, 0);
  Bytes unterminated = gzip_header(0x00, "", 0);
  unterminated[3] = 0x08;
  unterminated.insert(unterminated.end(), 5000, 'n');
  Bytes extra_past_end = gzip_header(0x04, "", 0);
  extra_past_end.insert(extra_past_end.end(), {0xFF, 0xFF, 0, 0, 0, 0});
  const std::pair<const char*, Bytes> cases[] = {
      {"short.gz", Bytes{0x1F, 0x8B, 8}}, {"magic.gz", Bytes(20, 'x')}, {"reserved.gz", reserved},
      {"unterminated.gz", unterminated},  {"extra.gz", extra_past_end},
  };
  for (const auto& [name, bytes] : cases) {
    p.write(name, bytes);
    const auto r = p.read(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "archive could not be read") << name;
  }
}

TEST(Archive7z, LzmaLzma2AndBcj) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "mkdir -p s/dir && printf 12345 > s/a.txt && head -c 20000 /dev/urandom > s/dir/b.bin && "
      "touch -d @1650000000 s/a.txt && cd s && 7zz a -bd -m0=lzma ../lzma.7z a.txt dir && "
      "7zz a -bd -m0=lzma2 ../lzma2.7z a.txt dir && 7zz a -bd -mf=BCJ -m0=lzma ../bcj.7z a.txt "
      "dir"));
  for (auto name : {"lzma.7z", "lzma2.7z", "bcj.7z"}) {
    const auto r = p.read(name);
    const auto* a = as<FilePreview::Archive>(r);
    ASSERT_NE(a, nullptr) << name << ": " << (r ? "" : r.error().message);
    EXPECT_EQ(a->format, "7z");
    ASSERT_EQ(a->entries.size(), 3u) << name;
    std::map<std::string, ArchiveEntry> by_path;
    for (const auto& e : a->entries) by_path.emplace(e.path, e);
    EXPECT_EQ(by_path.at("a.txt"), (ArchiveEntry{"a.txt", false, 5, 1650000000})) << name;
    EXPECT_TRUE(by_path.at("dir").is_directory) << name;
    EXPECT_EQ(by_path.at("dir/b.bin").size, 20000u) << name;
    EXPECT_FALSE(a->has_more);
  }
}

// Sets the process locale for one scope (the program itself never sets one; a library user might).
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ProcessLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// A plain 7z header of empty entries named by raw UTF-16 code units, so a name can hold what
// no encoder writes (a lone surrogate).
seven_zip::Bytes named_entries_archive(const std::vector<std::u16string>& names) {
  using seven_zip::put_number;
  seven_zip::Bytes blob = {0x00};  // names stored inline
  for (const auto& n : names) {
    for (const char16_t u : n) seven_zip::put_le(blob, u, 2);
    seven_zip::put_le(blob, 0, 2);
  }
  seven_zip::Bytes h = {0x01, 0x05};
  put_number(h, names.size());
  h.push_back(0x0E);  // every entry has no stream (a directory)
  const std::size_t bits = (names.size() + 7) / 8;
  put_number(h, bits);
  h.insert(h.end(), bits, 0xFF);
  h.push_back(0x11);
  put_number(h, blob.size());
  h.insert(h.end(), blob.begin(), blob.end());
  h.insert(h.end(), {0x00, 0x00});
  return seven_zip::plain_archive(h);
}

// Entry names are Unicode whatever the process locale: 7-Zip's UTF-16 names (which need a
// conversion) and pax tar's UTF-8 names are all listed in the C locale and in a UTF-8 one,
// and the listing leaves the process and the calling thread on the locale they had.
TEST(ArchiveNames, UnicodeWhateverTheLocale) {
  TempProject p;
  ASSERT_TRUE(
      p.sh("mkdir -p s && cd s && touch a.txt 'é.txt' '日本語.txt' && "
           "LC_ALL=C.UTF-8 7zz a -bd ../names.7z a.txt 'é.txt' '日本語.txt' && "
           "LC_ALL=C.UTF-8 7zz a -bd -mhc=off ../plain.7z a.txt 'é.txt' '日本語.txt' && "
           "tar --format=pax -cf ../names.tar a.txt 'é.txt' '日本語.txt'"));
  const std::vector<std::string> want = {"a.txt", "é.txt", "日本語.txt"};
  for (const char* locale : {static_cast<const char*>(nullptr), "C.UTF-8"}) {
    SCOPED_TRACE(locale ? locale : "process locale as it is");
    std::optional<ProcessLocale> set;
    if (locale) {
      set.emplace(locale);
      ASSERT_TRUE(set->ok());
    }
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (auto name : {"names.7z", "plain.7z", "names.tar"}) {
      const auto r = p.read(name);
      const auto* a = as<FilePreview::Archive>(r);
      ASSERT_NE(a, nullptr) << name << ": " << (r ? "" : r.error().message);
      auto got = paths(*a);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << name;
      EXPECT_FALSE(a->has_more) << name;
    }
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
    EXPECT_EQ(::uselocale(nullptr), LC_GLOBAL_LOCALE);
  }
}

// A 7z name that is not valid UTF-16 is listed with U+FFFD for each unpaired surrogate, in its
// place among the others; it is never dropped.
TEST(ArchiveNames, UndecodableSevenZipNameIsReplacedNotDropped) {
  TempProject p;
  p.write("odd.7z", named_entries_archive(
                        {u"a", u"x\xD800y", u"\xDC00\xD83D", u"\xD83D\xDE00.txt", u"\u00E9"}));
  const auto r = p.read("odd.7z");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(paths(*a), (std::vector<std::string>{"a", "x\uFFFDy", "\uFFFD\uFFFD", "\U0001F600.txt",
                                                 "\u00E9"}));
  for (const auto& e : a->entries) EXPECT_TRUE(e.is_directory) << e.path;
  EXPECT_FALSE(a->has_more);
}

// Number encoding of 7z headers: 0xFF then eight little-endian bytes.
void put_7z_number(Bytes& b, std::uint64_t v) {
  b.push_back(0xFF);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(Archive7z, HeaderThatWouldUnpackToGigabytes) {
  // An encoded header: one LZMA folder whose output claims 8 GiB.
  Bytes next = {0x17, 0x06, 0x00, 0x01, 0x09, 0x10, 0x00, 0x07, 0x0B, 0x01, 0x00, 0x01,
                0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00, 0x0C};
  put_7z_number(next, 8ull << 30);
  next.insert(next.end(), {0x00, 0x00});
  Bytes file = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 0, 0, 0, 0};
  const std::uint64_t packed = 16;
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(next.size() >> (8 * i)));
  file.insert(file.end(), 4, 0);
  file.insert(file.end(), packed, 0x00);
  file.insert(file.end(), next.begin(), next.end());
  TempProject p;
  p.write("bomb.7z", file);
  const auto r = p.read("bomb.7z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "archive could not be read");
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The bytes this thread has read through read(2)-like calls so far (pread included), or none
// where the kernel does not keep the count.
std::optional<std::uint64_t> bytes_read_by_this_thread() {
  std::ifstream in("/proc/thread-self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    if (!(in >> value)) break;
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Headers of a few megabytes that declare 20 million empty entries (plain and LZMA2-encoded) or
// 5 million folders are refused without building them and without walking them; the same headers
// declaring a thousand are valid archives that list (no entry has a name, so none is shown).
// A walk over every declared record has to read every record's bytes, so how much of the file
// was read tells a refusal from the count alone from a walk, on any machine.
TEST(Archive7z, EntryAndFolderBombsAreRefusedWithoutWalkingOrBuildingTheirRecords) {
  struct Case {
    const char* name;
    std::function<seven_zip::Bytes(std::uint64_t)> make;
    std::uint64_t bomb;
  };
  const std::vector<Case> cases = {
      {"plain entries",
       [](auto n) { return seven_zip::plain_archive(seven_zip::empty_entries_header(n)); },
       20'000'000},
      {"lzma2 entries",
       [](auto n) { return seven_zip::lzma2_archive(seven_zip::empty_entries_header(n)); },
       20'000'000},
      {"plain folders",
       [](auto n) { return seven_zip::plain_archive(seven_zip::folders_header(n)); }, 5'000'000},
  };
  TempProject p;
  for (const auto& c : cases) {
    for (const std::uint64_t count : {std::uint64_t{1000}, c.bomb}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << count);
      const seven_zip::Bytes file = c.make(count);
      p.write("bomb.7z", file);
      const long rss_before = peak_rss_kib();
      const auto read_before = bytes_read_by_this_thread();
      ASSERT_TRUE(read_before) << "/proc/thread-self/io has no read count";
      const auto r = p.read("bomb.7z");
      const std::uint64_t read = *bytes_read_by_this_thread() - *read_before;
      if (count == 1000) {
        const auto* a = as<FilePreview::Archive>(r);
        ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
        EXPECT_TRUE(a->entries.empty());
        EXPECT_FALSE(a->has_more);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "archive could not be read");
      // The records fill almost all of the file; a refusal at the counts that declare them reads
      // a few of the reader's buffers (the folder bomb's pack sizes come first and are read).
      EXPECT_LT(read, file.size() / 2) << "of " << file.size() << " bytes";
      EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024);
    }
  }
}

// A real archive of 100,000 entries, made by 7-Zip, still lists its first 50.
TEST(Archive7z, LongRealArchiveOfHundredThousandEntries) {
  TempProject p;
  ASSERT_TRUE(
      p.sh("mkdir -p s && cd s && seq -w 1 100000 | xargs touch && 7zz a -bd ../many.7z ."));
  const auto r = p.read("many.7z");
  const auto* a = as<FilePreview::Archive>(r);
  ASSERT_NE(a, nullptr) << (r ? "" : r.error().message);
  EXPECT_EQ(a->entries.size(), 50u);
  EXPECT_TRUE(a->has_more);
}

// Truncated and bit-flipped copies of a real archive of each format: every answer is a
// listing or "archive could not be read", within the time budget, and nothing crashes.
TEST(ArchiveFormats, TruncatedAndBitFlippedCopies) {
  TempProject p;
  ASSERT_TRUE(p.sh(
      "mkdir -p s && for i in $(seq 1 30); do head -c $((i * 97)) /dev/urandom > s/f$i; done && "
      "cd s && zip -q ../a.zip f* && tar cf ../a.tar f* && tar czf ../a.tar.gz f* && "
      "7zz a -bd ../a.7z f* && gzip -c f1 > ../a.gz"));
  std::uint32_t seed = 99;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (auto name : {"a.zip", "a.tar", "a.tar.gz", "a.7z", "a.gz"}) {
    const std::string orig = slurp(p.root() / name);
    ASSERT_FALSE(orig.empty()) << name;
    std::vector<std::string> variants;
    for (std::size_t cut : {orig.size() / 2, orig.size() - 1, std::size_t{40}, std::size_t{3}})
      variants.push_back(orig.substr(0, cut));
    for (int k = 0; k < 12; ++k) {
      std::string f = orig;
      for (int i = 0; i < 3; ++i) f[next() % f.size()] ^= static_cast<char>(1u << (next() % 8));
      variants.push_back(f);
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      p.write(name, variants[v]);
      const auto start = std::chrono::steady_clock::now();
      const auto r = p.read(name);
      // The walk ends by its own budget; one that ignored it could run for ever, which this
      // bounds with a margin taken from the budget.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * archive::kListingBudget)
          << name << " " << v;
      if (r) {
        const auto* a = as<FilePreview::Archive>(r);
        ASSERT_NE(a, nullptr) << name << " " << v;
        EXPECT_LE(a->entries.size(), 50u);
      } else {
        EXPECT_EQ(r.error().message, "archive could not be read") << name << " " << v;
      }
    }
  }
}

}  // namespace
}  // namespace velomink::workspace::test
