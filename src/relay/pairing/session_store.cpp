#include "relay/pairing/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/command.hpp"
#include "cli/stdio.hpp"
#include "cli/store_file.hpp"
#include "relay/log/log.hpp"
#include "relay/log/velomink_dir.hpp"
#include "relay/pairing/qr.hpp"

namespace velomink::relay::pairing_store {
namespace fs = std::filesystem;
using cli::store_file::display;

namespace {

base::Error os_error(int err) {
  return base::Error(std::strerror(err));
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string escape(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// --- The field scanner: finds the member named `"name"`, then a number or a string. ---

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where the value of the first member named `name` starts (after its ':' and white space). Only
// a quoted text followed by ':' is a member name; every other quoted text (a value, escapes and
// all) is stepped over whole, so a name written inside a value is never taken for the member.
std::optional<std::size_t> value_start(std::string_view text, std::string_view name) {
  std::size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    std::size_t after = end + 1;
    while (after < text.size() && json_space(text[after])) ++after;
    if (after < text.size() && text[after] == ':' && text.substr(i + 1, end - i - 1) == name) {
      ++after;
      while (after < text.size() && json_space(text[after])) ++after;
      return after;
    }
    i = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_field(std::string_view text, std::string_view name) {
  auto i = value_start(text, name);
  if (!i) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (std::size_t p = *i; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) {
    const auto d = static_cast<std::uint64_t>(text[p] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

base::Result<std::string> string_field(std::string_view text, std::string_view name) {
  const auto missing = [&] { return base::fail("missing " + std::string(name)); };
  auto i = value_start(text, name);
  if (!i || *i >= text.size() || text[*i] != '"') return missing();
  std::string out;
  for (std::size_t p = *i + 1; p < text.size(); ++p) {
    const char c = text[p];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++p >= text.size()) return missing();
    switch (const char e = text[p]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (p + 4 >= text.size()) return missing();
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const char h = text[p + k];
          const int v = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (v < 0) return missing();
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return missing();
        append_utf8(out, cp);
        p += 4;
        break;
      }
      default:
        out += e;
        break;  // '"', '\\', '/' and any other character stand for themselves
    }
  }
  return missing();
}

template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> key_field(std::string_view text, std::string_view name) {
  const std::string encoded = VM_TRY(string_field(text, name));
  auto bytes = base::base64url_decode(encoded);
  if (!bytes)
    return base::fail(base::Error("not canonical URL-safe base64 without padding")
                          .context("invalid " + std::string(name) + " base64"));
  if (bytes->size() != N)
    return base::fail(fmt::format("{} must be {} bytes, got {}", name, N, bytes->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Where the images live, for messages.
fs::path pairing_dir_path(const fs::path& project) {
  return project / kVelominkDirName / kPairingDirName;
}

std::string room_png_name(const PairingMaterial& material) {
  return material.kind + "-" + material.room_id + ".png";
}
std::string latest_png_name(std::string_view kind) {
  return "latest-" + std::string(kind) + ".png";
}

// Closes a directory stream on every path.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// The expired-image rule on the open pairing directory `dir` (shown as `shown`): only
// regular files are removed, each by name in that very directory.
base::Status cleanup_expired_at(int dir, const fs::path& shown, std::uint64_t now_unix) {
  const auto read_failed = [&](int err) {
    return base::fail(
        os_error(err).context("failed to read pairing QR directory " + display(shown)));
  };
  // A listing of its own (not a dup, whose offset another listing of `dir` would share).
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return read_failed(errno);
  DirStream stream{::fdopendir(listing_fd)};
  if (stream.dir == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return read_failed(err);
  }
  std::vector<std::string> pngs;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0)
        return base::fail(os_error(errno).context("failed to read entry in " + display(shown)));
      break;
    }
    const std::string_view name(entry->d_name);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "png") continue;
    pngs.emplace_back(name);
  }
  for (const std::string& name : pngs) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::fail(os_error(errno).context("failed to stat pairing QR PNG " + display(path)));
    // A link, FIFO or directory named *.png is none of our images: left alone.
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) continue;
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const std::uint64_t age = now_unix > mtime ? now_unix - mtime : 0;
    if (age >= kPairingQrPngLifetimeSeconds && ::unlinkat(dir, name.c_str(), 0) != 0 &&
        errno != ENOENT)
      return base::fail(
          os_error(errno).context("failed to remove expired pairing QR PNG " + display(path)));
  }
  return {};
}

}  // namespace

PairingMaterial StoredPairingSession::material() const {
  return PairingMaterial{.relay = relay,
                         .room_id = room,
                         .pairing_token = token,
                         .kind = kind,
                         .cli_public_key = cli_public_key};
}

fs::path session_file_path(const fs::path& project, std::string_view kind) {
  return project / kVelominkDirName / ("session_" + std::string(kind) + ".json");
}

std::string session_file_text(const StoredPairingSession& s) {
  return fmt::format(
      "{{\n"
      "  \"version\": {},\n"
      "  \"created_at_unix\": {},\n"
      "  \"relay\": \"{}\",\n"
      "  \"room\": \"{}\",\n"
      "  \"kind\": \"{}\",\n"
      "  \"cli_private_key\": \"{}\",\n"
      "  \"cli_public_key\": \"{}\",\n"
      "  \"token\": \"{}\"\n"
      "}}\n",
      s.version, s.created_at_unix, escape(s.relay), escape(s.room), s.kind,
      base::base64url_encode(s.cli_private_key), base::base64url_encode(s.cli_public_key),
      base::base64url_encode(s.token));
}

base::Result<std::optional<StoredPairingSession>> parse_session_text(std::string_view text) {
  using Out = std::optional<StoredPairingSession>;
  const auto version = number_field(text, "version");
  if (!version || *version > 255) return Out();
  if (*version != 1)
    return base::fail(fmt::format("unsupported pairing session version {}", *version));
  const auto created = number_field(text, "created_at_unix");
  if (!created) return Out();
  StoredPairingSession s;
  s.version = 1;
  s.created_at_unix = *created;
  s.relay = VM_TRY(string_field(text, "relay"));
  s.room = VM_TRY(string_field(text, "room"));
  s.kind = VM_TRY(string_field(text, "kind"));
  if (auto ok = cli::validate_session_kind(s.kind); !ok)
    return base::fail(std::move(ok).error().context("invalid session kind `" + s.kind + "`"));
  s.cli_private_key = VM_TRY(key_field<32>(text, "cli_private_key"));
  s.cli_public_key = VM_TRY(key_field<32>(text, "cli_public_key"));
  s.token = VM_TRY(key_field<pairing::kPairingTokenBytes>(text, "token"));
  return Out(std::move(s));
}

base::Status save_session(const fs::path& path, const StoredPairingSession& session) {
  // The directory is opened without following a link at its name, and the file is written
  // and renamed through that descriptor: the private key never lands outside it.
  auto dir = VM_TRY(open_private_dir(path.parent_path(), IfMissing::Create));
  const std::string name = path.filename().native();
  const std::string text = session_file_text(session);
  // Written beside the target and renamed over it, at mode 0600 from creation on: the file
  // holds the private key, so it is never readable by others, not even for a moment.
  if (auto w = cli::store_file::write_file_atomically_at(dir->get(), name, text, 0600,
                                                         cli::store_file::ModeRule::Exact);
      !w)
    return base::fail(
        std::move(w).error().context("failed to write pairing session " + display(path)));
  const auto permissions_failed = [&](base::Error e) {
    return base::fail(std::move(e).context("failed to set permissions on " + display(path)));
  };
  auto written = open_regular_file_at(dir->get(), name, O_RDONLY);
  if (!written) return permissions_failed(std::move(written).error());
  if (::fchmod(written->get(), 0600) != 0) return permissions_failed(os_error(errno));
  return {};
}

base::Result<std::optional<StoredPairingSession>> load_session(const fs::path& path) {
  return load_session(path, logging::log_warn);
}

base::Result<std::optional<StoredPairingSession>> load_session(
    const fs::path& path, const std::function<void(std::string_view)>& warn) {
  using Out = std::optional<StoredPairingSession>;
  const auto read_failed = [&](base::Error e) {
    return base::fail(std::move(e).context("failed to read pairing session " + display(path)));
  };
  // Only a file this program could have written counts: a cloned project can hold one made by
  // anyone (mode 0644 from git, or a link), and its link would pair the phone with their keys.
  const auto not_private = [&] {
    warn("ignoring pairing session file that is not private: " + display(path));
    return Out();
  };
  // Judged by what was opened: a final symbolic link is not followed, a FIFO does not block.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return Out();
    struct stat st {};
    if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
      return not_private();
    return read_failed(os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_failed(os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return not_private();
  // What we write is a few hundred bytes; a larger file is none of ours, and is never read whole.
  if (static_cast<std::uint64_t>(st.st_size) > kSessionFileMaxBytes)
    return read_failed(os_error(EFBIG));
  auto read = base::read_to_end(fd.get(), kSessionFileMaxBytes);
  if (!read) return read_failed(os_error(read.error()));
  const std::string& text = *read;
  if (!base::is_valid_utf8(text))
    return read_failed(base::Error("stream did not contain valid UTF-8"));
  return base::context(parse_session_text(text),
                       "failed to parse pairing session " + display(path));
}

base::Status ensure_gitignore(const fs::path& project) {
  const fs::path path = project / ".gitignore";
  const auto failed = [&](base::Error e) {
    return base::fail(std::move(e).context("failed to update " + display(path)));
  };
  auto root = open_project_root(project);
  if (!root) return failed(std::move(root).error());
  // Unreadable (missing, no permission, or anything but a regular file) reads as empty; the
  // append below then refuses what is not a regular file, so a .gitignore that is a link
  // never gets the line into the file it points at. The file is scanned, never held whole:
  // it may be of any size.
  const LineScan scan = scan_lines_at(root->get(), ".gitignore", ".velomink/")
                            .value_or(std::nullopt)
                            .value_or(LineScan{});
  if (scan.found) return {};
  auto fd = open_regular_file_at(root->get(), ".gitignore", O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return failed(std::move(fd).error());
  const std::string add = (scan.ends_in_line ? "" : "\n") + std::string(".velomink/\n");
  const bool ok = ::write(fd->get(), add.data(), add.size()) == static_cast<ssize_t>(add.size());
  const int err = errno;
  if (!ok) return base::fail(os_error(err == 0 ? EIO : err));
  return {};
}

fs::path pairing_qr_png_path(const fs::path& project, const PairingMaterial& material) {
  return pairing_dir_path(project) / room_png_name(material);
}

fs::path latest_pairing_qr_png_path(const fs::path& project, std::string_view kind) {
  return pairing_dir_path(project) / latest_png_name(kind);
}

base::Result<fs::path> write_pairing_qr_pngs(const fs::path& project,
                                             const PairingMaterial& material) {
  return write_pairing_qr_pngs(project, material, unix_now());
}

base::Result<fs::path> write_pairing_qr_pngs(const fs::path& project,
                                             const PairingMaterial& material,
                                             std::uint64_t now_unix) {
  const fs::path shown = pairing_dir_path(project);
  auto existing = open_pairing_dir(project, IfMissing::Leave);
  if (!existing)
    return base::fail(std::move(existing).error().context("failed to read pairing QR directory " +
                                                          display(shown)));
  if (*existing) VM_TRY_VOID(cleanup_expired_at((*existing)->get(), shown, now_unix));
  base::UniqueFd dir;
  if (*existing) {
    dir = std::move(**existing);
  } else {
    auto made = VM_TRY(open_pairing_dir(project, IfMissing::Create));
    dir = std::move(*made);
  }
  const std::string room_name = room_png_name(material);
  const fs::path room = shown / room_name;
  VM_TRY_VOID(pairing::write_pairing_qr_png_at(material, dir.get(), room_name, room));
  const std::string latest_name = latest_png_name(material.kind);
  const fs::path latest = shown / latest_name;
  // Both images carry the token: the latest one is private too.
  auto copied = [&]() -> base::Status {
    auto bytes = VM_TRY(read_regular_file_at(dir.get(), room_name));
    if (!bytes) return base::fail(os_error(ENOENT));
    return cli::store_file::write_file_atomically_at(dir.get(), latest_name, *bytes, 0600,
                                                     cli::store_file::ModeRule::Exact);
  }();
  if (!copied)
    return base::fail(std::move(copied).error().context("failed to update latest pairing QR PNG " +
                                                        display(latest)));
  return room;
}

base::Status cleanup_expired_pairing_qr_pngs(const fs::path& project, std::uint64_t now_unix) {
  const fs::path shown = pairing_dir_path(project);
  auto dir = open_pairing_dir(project, IfMissing::Leave);
  if (!dir)
    return base::fail(
        std::move(dir).error().context("failed to read pairing QR directory " + display(shown)));
  if (!*dir) return {};  // no directory: nothing has expired
  return cleanup_expired_at((*dir)->get(), shown, now_unix);
}

base::Status store_pairing_material_for_run(const fs::path& project, const fs::path& session_file,
                                            const PairingMaterial& material,
                                            const crypto::KeyPair& key_pair) {
  StoredPairingSession s;
  s.created_at_unix = unix_now();
  s.relay = material.relay;
  s.room = material.room_id;
  s.kind = material.kind;
  s.cli_private_key = key_pair.secret;
  s.cli_public_key = key_pair.public_key;
  s.token = material.pairing_token;
  VM_TRY_VOID(save_session(session_file, s));
  // Never stops the pairing: a .gitignore that is a link, not a regular file or not writable
  // is left as it is, and the log says so.
  if (auto ignored = ensure_gitignore(project); !ignored)
    logging::log_warn(ignored.error().one_line());
  return {};
}

}  // namespace velomink::relay::pairing_store

namespace velomink::relay::pairing {

std::string pairing_png_report(const base::Result<std::filesystem::path>& result,
                               cli::i18n::CliLanguage lang) {
  if (!result) return "failed to write pairing QR PNG: " + result.error().one_line() + "\n";
  return fmt::format("\n{}:\n  {}\n", cli::i18n::pick(lang, "QR PNG", "二维码 PNG"),
                     base::without_control_characters(cli::store_file::display(*result)));
}

std::optional<std::filesystem::path> emit_pairing_png(const std::filesystem::path& project,
                                                      const PairingMaterial& material,
                                                      cli::i18n::CliLanguage lang) {
  auto written = pairing_store::write_pairing_qr_pngs(project, material);
  [[maybe_unused]] auto printed = cli::stdio::print_err(pairing_png_report(written, lang));
  if (!written) return std::nullopt;
  return *written;
}

}  // namespace velomink::relay::pairing
