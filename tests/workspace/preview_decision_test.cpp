// The decision order of a file preview and its name tables.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/utf8.hpp"
#include "preview_support.hpp"
#include "support/unprivileged.hpp"
#include "workspace/files/preview.hpp"

namespace velomink::workspace::test {
namespace {

using protocol::FilePreview;
using protocol::WorkspaceErrorCode;

TEST(PreviewNames, LanguageByNameThenExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Makefile", "makefile"},    {"GNUmakefile", "makefile"}, {"README", "plain_text"},
      {"x.JSON", "json"},          {".env", "config"},          {"a.env", "config"},
      {"CMakeLists.txt", "cmake"}, {"notes.txt", "plain_text"}, {"Dockerfile", "dockerfile"},
      {"main.CPP", "cpp"},         {"a.tar.gz", "plain_text"},  {"x.tsx", "typescript"},
      {"style.scss", "css"},       {"build.gradle", "groovy"},  {"a.", "plain_text"},
      {"Podfile", "ruby"},         {".gitignore", "config"},    {"main.tf", "hcl"},
      {"\xff.rs", "plain_text"},   {"x.m", "objective-c"},      {"y.map", "json"},
  };
  for (auto [name, lang] : cases) EXPECT_EQ(files::language_for(name), lang) << name;
}

TEST(PreviewNames, MimeBinaryAndExtensionRule) {
  EXPECT_EQ(files::mime_for("a.PNG"), "image/png");
  EXPECT_EQ(files::mime_for("a.jpeg"), "image/jpeg");
  EXPECT_EQ(files::mime_for("a.Jpg"), "image/jpeg");
  EXPECT_EQ(files::mime_for("a.webp"), "image/webp");
  EXPECT_EQ(files::mime_for(".png"), std::nullopt);  // a leading dot is no extension
  EXPECT_EQ(files::mime_for("png"), std::nullopt);
  EXPECT_EQ(files::mime_for("a.tiff"), std::nullopt);

  for (auto n : {"lib.SO", "x.db", "y.sqlite3", "z.Parquet", "w.wasm", "k.class", "l.a"})
    EXPECT_TRUE(files::has_binary_extension(n)) << n;
  for (auto n : {"x.dbx", "so", ".so", "a.txt", "a.sqlite3.txt"})
    EXPECT_FALSE(files::has_binary_extension(n)) << n;

  EXPECT_EQ(extension_of("a.tar.gz"), "gz");
  EXPECT_EQ(extension_of(".env"), std::nullopt);
  EXPECT_EQ(extension_of(".."), std::nullopt);
  EXPECT_EQ(extension_of("a\xc3"), std::nullopt);  // not UTF-8
}

TEST(PreviewUtf8, StrictValidity) {
  EXPECT_TRUE(base::is_valid_utf8("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (auto bad :
       {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe9t\xe9"})
    EXPECT_FALSE(base::is_valid_utf8(bad)) << bad;
  EXPECT_EQ(base::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

// Size limits and content judgement, one row per case: file content, request max_bytes, result.
TEST(PreviewDecision, LimitsAndContent) {
  TempProject p;
  struct Case {
    std::string name;
    std::string content;
    std::uint32_t max_bytes;
    const char* kind;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"notes.txt", "", 1000, "text", 0},
      {"big.txt", std::string(600 * 1024, 'a'), 1u << 30, "too_large", 524'288},
      {"two.txt", std::string(2000, 'a'), 1000, "too_large", 1000},
      {"one.txt", "ab", 0, "too_large", 1},
      {"single.txt", "a", 0, "text", 0},
      {"exact.txt", std::string(524'288, 'b'), 1u << 30, "text", 0},
      {"zero.txt", std::string("abc\0def", 7), 1000, "binary", 0},
      {"latin1.txt", "caf\xe9", 1000, "binary", 0},
      {"lib.so", "plain text in a binary name", 1000, "binary", 0},
      {"big.so", std::string(600 * 1024, 'a'), 10, "binary", 0},
      {"data.db", "0123456789", 1000, "binary", 0},
      {"data.sqlite", "a text file", 1000, "binary", 0},
      {"pic.png", std::string(1'048'577, 'x'), 1u << 30, "too_large", 1'048'576},
      {"pic2.png", std::string(3000, 'x'), 2000, "too_large", 2000},
  };
  for (const auto& c : cases) {
    p.write(c.name, c.content);
    const auto r = p.read(c.name, c.max_bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    const std::string_view kind = std::visit(
        [](const auto& v) -> std::string_view {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FilePreview::Text>) return "text";
          if constexpr (std::is_same_v<T, FilePreview::Image>) return "image";
          if constexpr (std::is_same_v<T, FilePreview::Archive>) return "archive";
          if constexpr (std::is_same_v<T, FilePreview::Database>) return "database";
          if constexpr (std::is_same_v<T, FilePreview::Binary>) return "binary";
          return "too_large";
        },
        r->value);
    EXPECT_EQ(kind, c.kind) << c.name;
    if (const auto* t = as<FilePreview::TooLarge>(r)) {
      EXPECT_EQ(t->limit, c.limit) << c.name;
      EXPECT_EQ(t->size, c.content.size()) << c.name;
    }
    if (const auto* t = as<FilePreview::Text>(r)) {
      EXPECT_EQ(t->content, c.content) << c.name;
      EXPECT_FALSE(t->truncated);
      EXPECT_EQ(t->path, c.name);
    }
    if (const auto* b = as<FilePreview::Binary>(r)) {
      EXPECT_EQ(b->size, c.content.size()) << c.name;
    }
  }
}

TEST(PreviewDecision, PathErrors) {
  TempProject p;
  fs::create_directory(p.root() / "dir");
  p.write("secret-target", "x");
  ::mkfifo((p.root() / "pipe").c_str(), 0600);
  // UNIX sockets cannot be opened at all; one named like an archive takes the archive path.
  for (const char* name : {"sock", "sock.7z", "sock.db"}) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = (p.root() / name).string();
    ASSERT_LT(where.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << name;
    ::close(s);
  }
  fs::create_symlink("sock", p.root() / "sock-link");
  fs::create_symlink("/dev/zero", p.root() / "zero");
  fs::create_symlink("pipe", p.root() / "pipe-link");
  std::ofstream(p.outside() / "outside.txt") << "SECRET";
  fs::create_symlink(p.outside() / "outside.txt", p.root() / "leak.txt");

  struct Case {
    const char* path;
    WorkspaceErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"dir", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"pipe", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"pipe-link", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"sock", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"sock-link", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"sock.7z", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"sock.db", WorkspaceErrorCode::InvalidRequest, "path is not a file"},
      {"zero", WorkspaceErrorCode::PathOutsideProject, "path is outside the current project"},
      {"leak.txt", WorkspaceErrorCode::PathOutsideProject, "path is outside the current project"},
      {"../outside.txt", WorkspaceErrorCode::PathOutsideProject,
       "path is outside the current project"},
      {"missing.txt", WorkspaceErrorCode::NotFound, "path was not found"},
  };
  for (const auto& c : cases) {
    const auto r = p.read(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
    EXPECT_FALSE(r.error().retryable) << c.path;
  }
}

TEST(PreviewDecision, SymlinkIsJudgedByItsTargetName) {
  TempProject p;
  p.write("readme.md", "# title\n");
  fs::create_symlink("readme.md", p.root() / "notes");
  const auto r = p.read("notes");
  const auto* t = as<FilePreview::Text>(r);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->language, "markdown");
  EXPECT_EQ(t->path, "notes");  // the request's path, not the target's
  EXPECT_EQ(t->content, "# title\n");
}

TEST(PreviewDecision, UnreadableFileIsJudgedFromItsMetadata) {
  TempProject p;
  const auto a = p.write("locked.exe", "MZ");
  const auto b = p.write("locked.txt", "text");
  p.write("open.txt", "text");
  fs::permissions(a, fs::perms::none);
  fs::permissions(b, fs::perms::none);
  test_support::give_to_unprivileged(p.outside());
  // Read as a user the permission bits bind (root reads every file); the readable file beside
  // the locked ones shows that only their own bits refuse them.
  const auto seen = test_support::run_unprivileged([&] {
    const auto exe = p.read("locked.exe");
    const auto r = p.read("locked.txt");
    const auto open = p.read("open.txt");
    return std::string(as<FilePreview::Binary>(exe) ? "binary" : "not binary") + " " +
           (r                                                        ? "read"
            : r.error().code == WorkspaceErrorCode::PermissionDenied ? "denied"
                                                                     : r.error().message) +
           " " + (as<FilePreview::Text>(open) ? "text" : "not text");
  });
  EXPECT_EQ(seen, "binary denied text");
}

TEST(PreviewDecision, EntryPointTakesTheRequestRecord) {
  TempProject p;
  p.write("src/main.rs", "fn main() {}\n");
  protocol::WorkspaceRequest::ReadFile req{"src/main.rs", 4096, protocol::ImageVariant::Original};
  const auto r = files::read_file_preview(p.project(), req);
  const auto* t = as<FilePreview::Text>(r);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->language, "rust");
  EXPECT_EQ(t->path, "src/main.rs");
}

}  // namespace
}  // namespace velomink::workspace::test
