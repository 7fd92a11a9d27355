/*
 * Exercises how a pairing session is written to disk, read back, turned into a link and QR image,
 * and shown again. Tests of the text format change the output of `session_file_text` and pass it
 * to `parse_session_text`, while tests of the file itself go through `save_session` and
 * `load_session` in a `TempDir` of their own. Reading has three outcomes that the checks keep
 * apart: an error, a success holding no session, and a success holding one. The remaining tests
 * cover the `.gitignore` line, the expiry of QR images, and the order in which a stored pairing is
 * printed.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/encoding.hpp"
#include "pairing_fixtures.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/pairing/show_qr.hpp"
#include "support/test_app.hpp"

namespace velomink::relay::pairing_store {
namespace {

namespace fs = std::filesystem;
using cli::i18n::CliLanguage;
using cli::testing::read_file;
using cli::testing::TempDir;
using cli::testing::write_file;

// The private key holds 0 to 31, the public key 255 down to 224 and the token 0, 3, 6 up to 45. No
// byte is common to both keys, so a reader that mixed them up could not pass an equality check.
// The fixed creation time lets tests compute exact ages from it.
StoredPairingSession sample_session(std::string relay = "wss://relay.example.com/path") {
  StoredPairingSession s;
  s.created_at_unix = 1'700'000'000;
  s.relay = std::move(relay);
  s.room = "Ab-_0123456789xZ";
  s.kind = "claude";
  for (std::size_t i = 0; i < 32; ++i) {
    s.cli_private_key[i] = static_cast<std::uint8_t>(i);
    s.cli_public_key[i] = static_cast<std::uint8_t>(255 - i);
  }
  for (std::size_t i = 0; i < 16; ++i) s.token[i] = static_cast<std::uint8_t>(i * 3);
  return s;
}

// `lstat` reports on the entry itself, so a symlink is not mistaken for its target. The mask keeps
// the setuid, setgid and sticky bits too, so a comparison with 0600 also fails if one of those is
// set. `EXPECT_EQ` is used because the fatal `ASSERT_EQ` cannot be used in a function that returns
// a value; after a failed call the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets access and modification time alike, without following a symlink. A failing `ASSERT_EQ` here
// leaves only this helper, so the calling test still runs on.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  const timeval times[2] = {{static_cast<time_t>(unix_seconds), 0},
                            {static_cast<time_t>(unix_seconds), 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

TEST(PairingSessionFile, IsWrittenAsTenLinesPrivatelyAndAtomically) {
  TempDir dir;
  const fs::path path = session_file_path(dir.path(), "claude");
  EXPECT_EQ(path, dir.path() / ".velomink" / "session_claude.json");
  // The relay holds one backslash and one quote, the two characters that must be escaped inside a
  // JSON string. In the file they become two backslashes and a backslash with a quote.
  const auto s = sample_session(R"(wss://a\b"c)");
  ASSERT_TRUE(save_session(path, s));
  // Compares the whole text, so member order, indentation and the final newline are all part of
  // the format. The ten lines are the two braces and eight members.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at_unix\": 1700000000,\n"
            "  \"relay\": \"wss://a\\\\b\\\"c\",\n"
            "  \"room\": \"Ab-_0123456789xZ\",\n"
            "  \"kind\": \"claude\",\n"
            "  \"cli_private_key\": \"" +
                base::base64url_encode(s.cli_private_key) +
                "\",\n"
                "  \"cli_public_key\": \"" +
                base::base64url_encode(s.cli_public_key) +
                "\",\n"
                "  \"token\": \"" +
                base::base64url_encode(s.token) +
                "\"\n"
                "}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(PairingSessionFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const fs::path path = session_file_path(dir.path(), "claude");
  // The directory has to exist before the link can be planted, so here `save_session` meets a
  // directory it did not create itself.
  fs::create_directories(path.parent_path());
  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", path);
  ASSERT_TRUE(save_session(path, sample_session()));
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  // `value()` yields an optional, and an empty optional never equals a session, so this one
  // comparison also proves that a session was found.
  EXPECT_EQ(load_session(path).value(), sample_session());
}

TEST(PairingSessionFile, ReadsBackWhatWasWrittenWhateverTheRelayHolds) {
  TempDir dir;
  const fs::path path = dir / "s.json";
  // The raw strings hold literal backslashes and quotes, including a backslash right before a
  // quote, where escaping in the wrong order would show. The fourth value has a real tab and
  // newline, and the last is one three-byte UTF-8 character.
  for (const std::string relay :
       {R"(a\\b)", R"(q"u"o"te)", R"(\"mix\\")", "tab\tand\nnewline", "\xE4\xB8\xAD"}) {
    const auto s = sample_session(relay);
    ASSERT_TRUE(save_session(path, s));
    EXPECT_EQ(load_session(path).value(), s) << relay;
  }
}

TEST(PairingSessionFile, ScannerReadsAnyLayout) {
  const auto s = sample_session();
  const std::string priv = base::base64url_encode(s.cli_private_key);
  const std::string pub = base::base64url_encode(s.cli_public_key);
  const std::string tok = base::base64url_encode(s.token);
  const std::string texts[] = {
      // reordered, on one line, extra members
      R"({"token":")" + tok +
          R"(","kind":"claude","extra":{"note":7},"room":"Ab-_0123456789xZ",)"
          R"("cli_public_key":")" +
          pub + R"(","cli_private_key":")" + priv +
          R"(",)"
          R"("relay":"wss://relay.example.com/path","created_at_unix":1700000000,"version":1})",
      // white space around colons and escapes that stand for the same characters
      "{ \"version\"  :\n\t1 , \"created_at_unix\":   1700000000, \"relay\": "
      "\"wss:\\/\\/relay.example.com\\u002Fpath\","
      " \"room\" : \"Ab-_0123456789xZ\", \"kind\":\"claude\", \"cli_private_key\":\"" +
          priv + "\", \"cli_public_key\":\"" + pub + "\", \"token\":\"" + tok + "\"}",
  };
  for (const auto& text : texts) {
    const auto r = parse_session_text(text);
    // (the first occurrence of a name wins, so "extra" holds no field name)
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->value(), s) << text;
  }
}

TEST(PairingSessionFile, VersionAndTimeDecideWhetherThereIsASession) {
  const std::string body = session_file_text(sample_session());
  // The first `1,` followed by a newline in the body is the version's, since that member comes
  // before all the others. Replacing one character there swaps the version and leaves the creation
  // time alone.
  const auto with_version = [&](const std::string& v) {
    std::string t = body;
    t.replace(t.find("1,\n"), 1, v);
    return t;
  };
  struct Case {
    std::string text;
    std::string outcome;  // "session", "none" or the error
  };
  // A version that is read but not supported, such as 2 or 0, is an error. A negative version,
  // 300, a number too large for 64 bits or no version at all gives no session instead. A creation
  // time written as a string also gives no session, although the version is fine.
  const Case cases[] = {
      {body, "session"},
      {with_version("2"), "unsupported pairing session version 2"},
      {with_version("0"), "unsupported pairing session version 0"},
      {with_version("-1"), "none"},
      {with_version("300"), "none"},
      {with_version("99999999999999999999999"), "none"},
      {body.substr(0, body.find("  \"version\"")) + body.substr(body.find("  \"created")), "none"},
      {std::string(body).replace(body.find("1700000000"), 10, "\"17\""), "none"},
  };
  for (const auto& c : cases) {
    const auto r = parse_session_text(c.text);
    const std::string got = !r ? r.error().message() : r->has_value() ? "session" : "none";
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(PairingSessionFile, BadFieldsNameTheField) {
  const auto s = sample_session();
  const std::string body = session_file_text(s);
  // Changes the first occurrence only. If `from` is not in the body, `find` returns `npos` and
  // `replace` throws, so a pattern that no longer fits the format stops the test instead of
  // checking an unchanged body.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = body;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string priv = base::base64url_encode(s.cli_private_key);
  const std::string pub = base::base64url_encode(s.cli_public_key);
  const std::string tok = base::base64url_encode(s.token);
  // Only the lengths of these arrays matter: they encode to well-formed base64 that decodes to one
  // byte too few, which reaches the length check and not the base64 check.
  const std::array<std::uint8_t, 31> short_key{};
  const std::array<std::uint8_t, 15> short_token{};
  struct Case {
    std::string text;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {replaced(priv, priv + "="),
       {"invalid cli_private_key base64", "not canonical URL-safe base64 without padding"}},
      {replaced(pub, base::base64url_encode(short_key)),
       {"cli_public_key must be 32 bytes, got 31"}},
      {replaced(tok, base::base64url_encode(short_token)), {"token must be 16 bytes, got 15"}},
      {replaced(tok, tok.substr(0, 21) + "B"),
       {"invalid token base64", "not canonical URL-safe base64 without padding"}},
      {replaced("\"room\"", "\"rooms\""), {"missing room"}},
      {replaced("\"claude\"", "claude"), {"missing kind"}},
      {replaced("\"claude\"", "\"cla\\ud800\""), {"missing kind"}},
      {replaced("\"claude\"", "\"cla\\u00zz\""), {"missing kind"}},
      {body.substr(0, body.find("Ab-_") + 4), {"missing room"}},  // no closing quote
      {replaced("\"claude\"", "\"Claude\""),
       {"invalid session kind `Claude`",
        "session kind must start with a lowercase letter or digit"}},
  };
  for (const auto& c : cases) {
    const auto r = parse_session_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.chain) << c.text;
  }
}

TEST(PairingSessionFile, LoadNamesTheFileAndTreatsMissingAsNoSession) {
  TempDir dir;
  // A missing file is a success without a session, not an error, so callers can tell a first run
  // from a damaged file.
  EXPECT_FALSE(load_session(dir / "absent.json").value().has_value());
  write_file(dir / "v2.json", R"({"version": 2, "created_at_unix": 1})");
  ::chmod((dir / "v2.json").c_str(), 0600);  // private, as the program writes it
  const auto r = load_session(dir / "v2.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                   "failed to parse pairing session " + (dir / "v2.json").string(),
                                   "unsupported pairing session version 2"}));
  // A directory is no private file: it counts as no session.
  fs::create_directories(dir / "adir.json");
  // The empty callback takes the warning for this entry, which would otherwise go to standard
  // error.
  EXPECT_FALSE(load_session(dir / "adir.json", [](std::string_view) {}).value().has_value());
  // The byte `\xe9` followed by a quote is not valid UTF-8. The file is private, so it gets past
  // the ownership and mode checks, and the failure is reported as one of reading, not of parsing.
  write_file(dir / "latin1.json", "{\"version\": 1, \"relay\": \"caf\xe9\"}");
  ::chmod((dir / "latin1.json").c_str(), 0600);
  const auto unreadable = load_session(dir / "latin1.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "failed to read pairing session " + (dir / "latin1.json").string());
  EXPECT_EQ(unreadable.error().chain().size(), 2u);
}

// Only a regular file of this user with no group or other bits is read; any other, as a cloned
// project could plant it, is no session, with one warning naming it.
TEST(PairingSessionFile, OnlyAPrivateFileOfThisUserIsUsed) {
  TempDir dir;
  const auto path = session_file_path(dir.path(), "claude");
  const auto s = sample_session();
  std::vector<std::string> warnings;
  // Copies the view into a string, because the text behind it need not outlive the call.
  const auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
  ASSERT_TRUE(save_session(path, s));
  // The control case: the file as `save_session` leaves it is accepted without a warning, so the
  // refusals below come from what each case plants.
  EXPECT_EQ(load_session(path, warn).value(), s);
  EXPECT_TRUE(warnings.empty());

  const std::string text = session_file_text(s);
  write_file(dir / "elsewhere.json", text);
  ::chmod((dir / "elsewhere.json").c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each plant holds or leads to a valid session where it can, so only the kind, owner or mode of
  // the entry can cause the refusal. `chmod` follows the write because the mode of a new file
  // depends on the umask. Mode 0601 shows that even a lone execute bit for others counts. Opening
  // a FIFO for reading normally waits for a writer, so a loader that did so would hang here.
  const std::vector<Case> cases = {
      {"mode 0644",
       [&] {
         write_file(path, text);
         ::chmod(path.c_str(), 0644);
       }},
      {"mode 0640",
       [&] {
         write_file(path, text);
         ::chmod(path.c_str(), 0640);
       }},
      {"mode 0601",
       [&] {
         write_file(path, text);
         ::chmod(path.c_str(), 0601);
       }},
      {"a link to a private file", [&] { fs::create_symlink(dir / "elsewhere.json", path); }},
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }},
      {"a directory", [&] { fs::create_directory(path); }},
      {"another user's file",
       [&] {
         write_file(path, text);
         ::chmod(path.c_str(), 0600);
         EXPECT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "another user's file" && ::geteuid() != 0)
      continue;  // needs root
    // Clears the previous plant, whether file, link, FIFO or directory. Removing a link leaves its
    // target in place.
    fs::remove_all(path);
    c.plant();
    warnings.clear();
    const auto r = load_session(path, warn);
    // A planted entry must not be an error: the load succeeds, holds no session and gives exactly
    // one warning.
    ASSERT_TRUE(r) << c.what << ": " << r.error().one_line();
    EXPECT_FALSE(r->has_value()) << c.what;
    EXPECT_EQ(warnings,
              std::vector<std::string>{"ignoring pairing session file that is not private: " +
                                       path.string()})
        << c.what;
  }
}

// The scanner takes a name only where it names a member: written as another member's value
// (here right before the private key), it does not make the private key read as the public one.
TEST(PairingSessionFile, ANameWrittenAsAValueIsNotTheMember) {
  const auto s = sample_session();
  const std::string priv = base::base64url_encode(s.cli_private_key);
  const std::string pub = base::base64url_encode(s.cli_public_key);
  const std::string tok = base::base64url_encode(s.token);
  // In the first text the name is the whole value of `note`, followed by a comma and not a colon.
  // In the second the quoted name is followed by a colon and the private key, so a plain search
  // for the name and a colon would stop there and return the private key as the public one. Both
  // must still give the real public key further on.
  const std::string texts[] = {
      R"({"version":1,"created_at_unix":1700000000,"relay":"wss://relay.example.com/path",)"
      R"("room":"Ab-_0123456789xZ","kind":"claude","note":"cli_public_key","cli_private_key":")" +
          priv + R"(","cli_public_key":")" + pub + R"(","token":")" + tok + R"("})",
      R"({"version":1,"created_at_unix":1700000000,"relay":"wss://relay.example.com/path",)"
      R"("room":"Ab-_0123456789xZ","kind":"claude","note":""cli_public_key": ")" +
          priv + R"("","cli_private_key":")" + priv + R"(","cli_public_key":")" + pub +
          R"(","token":")" + tok + R"("})",
  };
  for (const auto& text : texts) {
    const auto r = parse_session_text(text);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->value(), s) << text;
  }
}

TEST(PairingSessionFile, MaterialLeavesThePrivateKeyBehind) {
  const auto s = sample_session();
  const auto m = s.material();
  EXPECT_EQ(m.relay, s.relay);
  EXPECT_EQ(m.room_id, s.room);
  EXPECT_EQ(m.kind, s.kind);
  EXPECT_EQ(m.pairing_token, s.token);
  EXPECT_EQ(m.cli_public_key, s.cli_public_key);
  // The link is meant to be shown, so the encoded private key must not appear anywhere in it.
  EXPECT_EQ(pairing::pairing_url(m).find(base::base64url_encode(s.cli_private_key)),
            std::string::npos);
}

TEST(PairingGitignore, AddsTheLineOnce) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  // An existing line counts if it equals `.velomink/` once spaces, tabs and a carriage return
  // around it are dropped; a comment, a longer path or the name without its slash does not. If the
  // last line lacks a newline, one is added before the new line. In the first 65,531-character
  // case the matching line starts at offset 65,532, so `.vel` lies before offset 65,536 and
  // `omink/` after it. In the last case the same text merely ends a longer line, so it is no
  // match.
  const Case cases[] = {
      {std::nullopt, ".velomink/\n"},
      {"", ".velomink/\n"},
      {"target/\n", "target/\n.velomink/\n"},
      {"target/", "target/\n.velomink/\n"},
      {"a\n  .velomink/ \t\nb", "a\n  .velomink/ \t\nb"},
      {".velomink/", ".velomink/"},
      {".velomink\n", ".velomink\n.velomink/\n"},
      {"# .velomink/\n", "# .velomink/\n.velomink/\n"},
      {".velomink/x\n.velo mink/\n", ".velomink/x\n.velo mink/\n.velomink/\n"},
      {" \t.velomink/\r\n", " \t.velomink/\r\n"},
      // The file is read in pieces: lines longer than a piece, and a line split between two.
      {std::string(100'000, ' ') + ".velomink/" + std::string(70'000, ' '),
       std::string(100'000, ' ') + ".velomink/" + std::string(70'000, ' ')},
      {std::string(65'531, 'x') + "\n.velomink/\n", std::string(65'531, 'x') + "\n.velomink/\n"},
      {std::string(65'531, 'x') + ".velomink/",
       std::string(65'531, 'x') + ".velomink/\n.velomink/\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // No value means that no file is written, so `ensure_gitignore` has to create it, unlike the
    // case of an empty file.
    if (c.before) write_file(dir / ".gitignore", *c.before);
    ASSERT_TRUE(ensure_gitignore(dir.path()));
    ASSERT_TRUE(ensure_gitignore(dir.path()));  // a second call changes nothing
    EXPECT_EQ(read_file(dir / ".gitignore"), c.after) << c.before.value_or("<none>").substr(0, 80);
  }
  {
    // Holes of a sparse file read as NUL bytes: the line they are in is no match, the lines
    // around them are read as always.
    const std::string hole(1 << 20, '\0');
    TempDir sparse;
    write_file(sparse / ".gitignore", "a\n");
    // Extends the two bytes of `a` and its newline by a hole of 1,048,576 bytes. The hole forms an
    // unterminated last line, so the expected result has a newline between it and the added entry.
    ASSERT_EQ(::truncate((sparse / ".gitignore").c_str(), 2 + (1 << 20)), 0);
    ASSERT_TRUE(ensure_gitignore(sparse.path()));
    EXPECT_EQ(read_file(sparse / ".gitignore"), "a\n" + hole + "\n.velomink/\n");
    ASSERT_TRUE(ensure_gitignore(sparse.path()));
    write_file(sparse / ".gitignore", "a\n");
    ASSERT_EQ(::truncate((sparse / ".gitignore").c_str(), 2 + (1 << 20)), 0);
    { std::ofstream(sparse / ".gitignore", std::ios::app) << "\n .velomink/\n"; }
    // The stream above lives in its own scope, so it is flushed and closed before this call reads
    // the file. The indented entry behind the hole must be found, leaving the file as it is.
    ASSERT_TRUE(ensure_gitignore(sparse.path()));
    EXPECT_EQ(read_file(sparse / ".gitignore"), "a\n" + hole + "\n .velomink/\n");
  }
  TempDir dir;
  // A directory in place of the file makes the update fail, and the error must name the path.
  fs::create_directories(dir / ".gitignore" / "x");
  const auto r = ensure_gitignore(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to update " + (dir / ".gitignore").string());
}

TEST(PairingStoreForRun, WritesSessionAndGitignoreButNotTheLinkElsewhere) {
  TempDir dir;
  const auto m = pairing::testing::sample_material();
  const auto keys = crypto::KeyPair::from_secret(crypto::Bytes32{1, 2, 3});
  auto material = m;
  // The fixture's public key is replaced by the one derived from the fixed secret, so that the
  // material and the key pair stored together belong to each other.
  material.cli_public_key = keys.public_key;
  const auto path = session_file_path(dir.path(), material.kind);
  ASSERT_TRUE(store_pairing_material_for_run(dir.path(), path, material, keys));
  const auto stored = load_session(path).value().value();
  EXPECT_EQ(stored.material(), material);
  EXPECT_EQ(stored.cli_private_key, keys.secret);
  // No time is passed in, so only a lower bound can be checked.
  EXPECT_GT(stored.created_at_unix, 1'700'000'000u);
  EXPECT_EQ(read_file(dir / ".gitignore"), ".velomink/\n");

  // A .gitignore that cannot be updated does not fail the store.
  TempDir other;
  fs::create_directories(other / ".gitignore");
  EXPECT_TRUE(store_pairing_material_for_run(other.path(), session_file_path(other.path(), "codex"),
                                             material, keys));
}

TEST(PairingQrPngs, ExpireAfterADayAndOnlyPngFiles) {
  TempDir dir;
  const fs::path pairing = dir / ".velomink" / "pairing";
  fs::create_directories(pairing);
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::string name;
    std::int64_t age;
    bool stays;
  };
  // The limit is inclusive: at 86,400 seconds, one day, an image goes, and at 86,399 it stays. The
  // `latest-` image expires like the others. The suffix is case-sensitive and needs a name before
  // it, so `x.PNG` and `.png` stay at any age. The file dated 50 seconds after `now` guards
  // against an unsigned subtraction, which would wrap to a huge age and delete it.
  const Case cases[] = {
      {"shell-old.png", 86'400, false},
      {"shell-young.png", 86'399, true},
      {"latest-shell.png", 200'000, false},
      {"notes.txt", 999'999, true},
      {"x.PNG", 999'999, true},
      {".png", 999'999, true},
      {"future.png", -50, true},
  };
  for (const auto& c : cases) {
    write_file(pairing / c.name, "x");
    // Has to come after the write, which sets the modification time to the present.
    set_mtime(pairing / c.name, now - c.age);
  }
  ASSERT_TRUE(cleanup_expired_pairing_qr_pngs(dir.path(), static_cast<std::uint64_t>(now)));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(pairing / c.name), c.stays) << c.name;

  TempDir empty;
  EXPECT_TRUE(cleanup_expired_pairing_qr_pngs(empty.path(), 5));  // no directory: nothing to do
}

TEST(PairingQrPngs, WritesRoomAndLatestImagesOfTheLink) {
  TempDir dir;
  const auto m = pairing::testing::sample_material();
  const auto room = write_pairing_qr_pngs(dir.path(), m).value();
  EXPECT_EQ(room, dir.path() / ".velomink" / "pairing" / "codex-Ab-_0123456789xZ.png");
  const auto latest = latest_pairing_qr_png_path(dir.path(), "codex");
  EXPECT_EQ(latest, dir.path() / ".velomink" / "pairing" / "latest-codex.png");
  // Both images must be byte for byte the same, so decoding the latest one below vouches for the
  // room's image too.
  EXPECT_EQ(read_file(latest), read_file(room));
  EXPECT_EQ(mode_of(room), 0600u);  // the image carries the pairing token
  EXPECT_EQ(mode_of(latest), 0600u);
  EXPECT_EQ(test_support::decode_qr_png(latest).value(), pairing::pairing_url(m));

  const auto ok_report = pairing::pairing_png_report(room, CliLanguage::English);
  EXPECT_EQ(ok_report, "\nQR PNG:\n  " + room.string() + "\n");
  EXPECT_EQ(pairing::pairing_png_report(room, CliLanguage::Chinese),
            "\n二维码 PNG:\n  " + room.string() + "\n");
}

TEST(PairingQrPngs, FailureBecomesOneWarningLine) {
  TempDir dir;
  write_file(dir / ".velomink", "a file where the directory should be");
  const auto r = write_pairing_qr_pngs(dir.path(), pairing::testing::sample_material());
  ASSERT_FALSE(r);
  // A failure is passed to the same report function as a path. It yields a single line that is in
  // English even when Chinese is asked for, whereas a success gives a translated heading.
  const std::string report = pairing::pairing_png_report(r, CliLanguage::Chinese);
  EXPECT_TRUE(report.starts_with("failed to write pairing QR PNG: failed to "));
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  // `emit_pairing_png` returns nothing to check here, so its failure can only be seen on file
  // descriptor 2.
  const std::string err = pairing::testing::capture_fd(2, [&] {
    pairing::emit_pairing_png(dir.path(), pairing::testing::sample_material(),
                              CliLanguage::English);
  });
  EXPECT_EQ(err, pairing::pairing_png_report(r, CliLanguage::English));
}

TEST(PairingShowStored, ShowsLinkAndQrAndPngsOnlyWhenFresh) {
  TempDir dir;
  auto s = sample_session();
  const auto path = session_file_path(dir.path(), "claude");
  ASSERT_TRUE(save_session(path, s));
  const std::string before = read_file(path);
  const std::string link = pairing::pairing_url(s.material());
  const std::uint64_t created = s.created_at_unix;
  const std::string warning =
      "warning: this pairing session has expired and will be regenerated on the next `velomink` "
      "run\n";
  struct Case {
    std::optional<std::uint64_t> now;
    bool expired;
  };
  // The limit matches that of the images: expired from exactly 86,400 seconds on. A clock 10
  // seconds behind the creation time, or no time at all, counts as fresh.
  const Case cases[] = {{created + 86'399, false},
                        {created + 86'400, true},
                        {created - 10, false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    // Removes the images of the previous case, so that the existence check below speaks for this
    // call alone.
    fs::remove_all(dir / ".velomink" / "pairing");
    const auto shown =
        pairing::show_stored_pairing(dir.path(), "claude", true, CliLanguage::English, c.now)
            .value()
            .value();
    EXPECT_EQ(shown.err, c.expired ? warning : "");
    // Holds for the expired case as well: expiry adds a warning and leaves out the image, but the
    // link and the terminal QR code are still printed.
    EXPECT_TRUE(shown.out.starts_with(link + "\n"));
    EXPECT_EQ(test_support::parse_link_from_terminal_text(shown.out).value(), s.material());
    const auto png = pairing_qr_png_path(dir.path(), s.material());
    EXPECT_EQ(fs::exists(png), !c.expired);
    EXPECT_EQ(shown.out.ends_with("pairing QR PNG: " + png.string() + "\n"), !c.expired);
  }
  const auto zh = pairing::show_stored_pairing(dir.path(), "claude", false, CliLanguage::Chinese,
                                               created + 90'000)
                      .value()
                      .value();
  EXPECT_EQ(zh.err, "警告：这个配对会话已过期，将在下次运行 `velomink` 时重新生成\n");
  EXPECT_EQ(read_file(path), before);  // never changes the session file
  // Only a `claude` session was saved, so asking for `codex` succeeds with nothing to show.
  EXPECT_FALSE(
      pairing::show_stored_pairing(dir.path(), "codex", false, CliLanguage::English, created)
          .value());
}

TEST(PairingShowStored, EachStepIsPrintedBeforeALaterStepFails) {
  TempDir dir;
  auto s = sample_session();
  ASSERT_TRUE(save_session(session_file_path(dir.path(), "claude"), s));
  // A plain file at the directory's path makes writing the images fail, which is the last step,
  // after the link and the QR code.
  write_file(dir / ".velomink" / "pairing", "a file where the image directory should be");
  std::vector<std::string> printed;  // "out: " or "err: " and the piece
  const pairing::PairingShowSink sink{[&](std::string_view t) -> base::Status {
                                        printed.push_back("out: " + std::string(t));
                                        return {};
                                      },
                                      [&](std::string_view t) -> base::Status {
                                        printed.push_back("err: " + std::string(t));
                                        return {};
                                      }};
  const auto r = pairing::show_stored_pairing(dir.path(), "claude", true, CliLanguage::English,
                                              s.created_at_unix + 10, sink);
  ASSERT_FALSE(r);
  const auto qr = pairing::render_pairing_qr(s.material());
  ASSERT_TRUE(qr);
  // The sink gets the link and the QR code as two pieces, in this order, although the call as a
  // whole fails.
  EXPECT_EQ(printed, (std::vector<std::string>{"out: " + pairing::pairing_url(s.material()) + "\n",
                                               "out: " + *qr + "\n"}));
  // A print that fails ends the command there.
  printed.clear();
  // The copied `sink.err` still refers to `printed`, so warnings are recorded while anything for
  // standard output is refused.
  const pairing::PairingShowSink refusing{
      [&](std::string_view) -> base::Status { return base::fail("EPIPE"); }, sink.err};
  // At 90,000 seconds the session is expired, so the warning goes out first and the link is the
  // first piece refused. That leaves one recorded piece, and the sink's own error comes back with
  // its message unchanged.
  const auto refused = pairing::show_stored_pairing(
      dir.path(), "claude", false, CliLanguage::English, s.created_at_unix + 90'000, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "EPIPE");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("err: warning: this pairing session has expired"));
}

TEST(PairingShowStored, APlantedFileIsNotShownAndIsNamedOnStandardError) {
  TempDir dir;
  const auto path = session_file_path(dir.path(), "claude");
  ASSERT_TRUE(save_session(path, sample_session()));
  ::chmod(path.c_str(), 0644);
  // Starts out holding a value, so that finding it empty later proves the call returned no session
  // and was not merely skipped.
  std::optional<pairing::StoredPairingShow> shown{pairing::StoredPairingShow{}};
  const std::string err = pairing::testing::capture_fd(2, [&] {
    shown =
        pairing::show_stored_pairing(dir.path(), "claude", true, CliLanguage::English, std::nullopt)
            .value();
  });
  EXPECT_FALSE(shown);
  // Only the end of the line is compared, as the log line has a prefix before the bracket that
  // this test does not fix.
  EXPECT_TRUE(err.ends_with("] WARN velomink: ignoring pairing session file that is not private: " +
                            path.string() + "\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Images were asked for, yet without an accepted session not even their directory may be
  // created.
  EXPECT_FALSE(fs::exists(dir / ".velomink" / "pairing"));
}

}  // namespace
}  // namespace velomink::relay::pairing_store
