/*
 * Builds the preview of one project path by opening the file once and trying kinds in a fixed
 * order: SQLite by its header, binary by extension, archive, image, then text or binary by
 * content. The first kind that claims the file decides the answer, so moving a step changes
 * results. A file that may not be opened still passes through the steps that need only its name
 * and size, with a descriptor of -1 and the saved open error. The tables hold lower-case keys, so
 * names are lowered before each lookup.
 */
#include "workspace/files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "workspace/archive/archive.hpp"
#include "workspace/database/schema.hpp"
#include "workspace/files/image.hpp"

namespace velomink::workspace::files {

namespace fs = std::filesystem;
using protocol::FilePreview;
using protocol::WorkspaceErrorCode;

namespace {

// The result points into the table and not into `key`, so a temporary string may be passed as the
// key.
template <std::size_t N>
std::optional<std::string_view> lookup(
    const std::array<std::pair<std::string_view, std::string_view>, N>& t, std::string_view key) {
  for (const auto& [k, v] : t)
    if (k == key) return v;
  return std::nullopt;
}

// Lower case and without the dot, the form `lower_extension` gives.
constexpr std::array<std::string_view, 21> kBinaryExtensions{
    "a",     "o",     "db",    "so",     "db3",     "dex",     "dll",
    "exe",   "lib",   "obj",   "orc",    "pdb",     "avro",    "wasm",
    "arrow", "class", "dylib", "sqlite", "feather", "parquet", "sqlite3"};

// A match here also selects the image byte limit. SVG has no entry, so it is previewed as text.
constexpr auto kMimes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
});

// Whole file names, tried before the extension. Names such as ".env" must stand here, because
// `extension_of` finds no extension when the only dot comes first.
constexpr auto kLanguageByName = std::to_array<std::pair<std::string_view, std::string_view>>({
    {".env", "config"},
    {".gitignore", "config"},
    {".editorconfig", "config"},
    {".dockerignore", "config"},
    {"podfile", "ruby"},
    {"gemfile", "ruby"},
    {"rakefile", "ruby"},
    {"makefile", "makefile"},
    {"gnumakefile", "makefile"},
    {"procfile", "shell"},
    {"dockerfile", "dockerfile"},
    {"containerfile", "dockerfile"},
    {"jenkinsfile", "groovy"},
    {"cmakelists.txt", "cmake"},
});

constexpr auto kLanguageByExtension = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"c", "c"},
    {"h", "c"},
    {"m", "objective-c"},
    {"mm", "objective-c"},
    {"cc", "cpp"},
    {"cpp", "cpp"},
    {"hpp", "cpp"},
    {"cs", "csharp"},
    {"rs", "rust"},
    {"go", "go"},
    {"py", "python"},
    {"rb", "ruby"},
    {"java", "java"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"scala", "scala"},
    {"swift", "swift"},
    {"dart", "dart"},
    {"js", "javascript"},
    {"jsx", "javascript"},
    {"mjs", "javascript"},
    {"cjs", "javascript"},
    {"ts", "typescript"},
    {"tsx", "typescript"},
    {"json", "json"},
    {"jsonc", "json"},
    {"json5", "json"},
    {"jsonl", "json"},
    {"ndjson", "json"},
    {"map", "json"},
    {"yml", "yaml"},
    {"yaml", "yaml"},
    {"toml", "toml"},
    {"ini", "config"},
    {"env", "config"},
    {"conf", "config"},
    {"plist", "config"},
    {"properties", "config"},
    {"md", "markdown"},
    {"markdown", "markdown"},
    {"html", "html"},
    {"htm", "html"},
    {"css", "css"},
    {"scss", "css"},
    {"less", "css"},
    {"xml", "xml"},
    {"svg", "svg"},
    {"csv", "csv"},
    {"tsv", "csv"},
    {"sh", "shell"},
    {"zsh", "shell"},
    {"bash", "shell"},
    {"sql", "sql"},
    {"graphql", "graphql"},
    {"gql", "graphql"},
    {"proto", "protobuf"},
    {"diff", "diff"},
    {"patch", "diff"},
    {"php", "php"},
    {"lua", "lua"},
    {"vue", "vue"},
    {"svelte", "svelte"},
    {"tf", "hcl"},
    {"tfvars", "hcl"},
    {"hcl", "hcl"},
    {"nix", "nix"},
    {"gradle", "groovy"},
    {"groovy", "groovy"},
});

// "Photo.PNG" gives "png"; a name ending in a dot gives an empty string, which is not the same as
// none.
std::optional<std::string> lower_extension(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext) return std::nullopt;
  return ascii_lower(*ext);
}

// Sole owner of a descriptor: a copy would close the same number twice, so copying is deleted. A
// negative value means nothing is open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `n` bytes from the start of the file; short only at its end.
std::expected<std::string, int> read_prefix(int fd, std::uint64_t n) {
  // The whole buffer is allocated up front, so callers must bound `n` first.
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // A short read goes on where it stopped: with 60 of 100 bytes read, the next call asks for 40
    // at offset 60. `pread` leaves the descriptor's own offset alone, so reading the header does
    // not disturb later readers.
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // A file that shrank since its size was taken leaves a tail of zero bytes, which would make text
  // look binary if it were kept.
  out.resize(got);
  return out;
}

// Lets a reader that takes a path reach the file already opened; the name holds only while `fd`
// stays open in this process.
std::string proc_fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The real path of what `fd` refers to, as the kernel names it.
std::optional<fs::path> opened_path(int fd) {
  char buf[PATH_MAX + 1];
  // `readlink` writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

WorkspaceServiceError not_a_file() {
  return WorkspaceServiceError::make(WorkspaceErrorCode::InvalidRequest, "path is not a file",
                                     false);
}

}  // namespace

std::optional<std::string_view> mime_for(std::string_view name) {
  const auto ext = lower_extension(name);
  if (!ext) return std::nullopt;
  return lookup(kMimes, *ext);
}

// "Dockerfile" matches by name, while "Dockerfile.dev" matches neither table and becomes
// "plain_text". A name that is not valid UTF-8 ends there too.
std::string_view language_for(std::string_view name) {
  if (base::is_valid_utf8(name) && !name.empty())
    if (auto by_name = lookup(kLanguageByName, ascii_lower(name))) return *by_name;
  if (const auto ext = lower_extension(name); ext && !ext->empty())
    if (auto by_ext = lookup(kLanguageByExtension, *ext)) return *by_ext;
  return "plain_text";
}

// Only the last extension counts: "libx.so.1" has the extension "1", so it is left to the later
// steps.
bool has_binary_extension(std::string_view name) {
  const auto ext = lower_extension(name);
  if (!ext) return false;
  for (auto b : kBinaryExtensions)
    if (b == *ext) return true;
  return false;
}

WsResult<FilePreview> read_with_limits(const ProjectRoot& root, std::string_view path,
                                       std::uint32_t max_bytes, protocol::ImageVariant variant,
                                       const PreviewLimits& limits) {
  auto resolved = root.resolve(path);
  if (!resolved) return ws_fail(resolved.error());

  // Only a regular file is opened: a socket, FIFO or device is refused by its metadata, whatever
  // opening it would have answered (a socket cannot be opened at all).
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return ws_fail(WorkspaceServiceError::io(errno));
  if (!S_ISREG(st.st_mode)) return ws_fail(not_a_file());

  // The file is opened once and judged only through this descriptor: a final symlink swapped
  // in after resolving is not followed, and a FIFO or device swapped in cannot block the open.
  Fd fd(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // Stands for the file's name when it cannot be opened; otherwise the kernel's name for the
  // descriptor replaces it.
  fs::path real = *resolved;
  int open_error = 0;
  if (fd.get() < 0) {
    // Saved at once, since the `stat` below may overwrite `errno`; the archive step and the final
    // failure use it as well.
    open_error = errno;
    if (open_error == ELOOP) return ws_fail(WorkspaceServiceError::outside_project());
    if (open_error != EACCES && open_error != EPERM) {
      // Something else swapped in since the metadata was read is still no file.
      struct stat now {};
      if (::stat(resolved->c_str(), &now) == 0 && !S_ISREG(now.st_mode))
        return ws_fail(not_a_file());
      return ws_fail(WorkspaceServiceError::io(open_error));
    }
    // Unreadable: what the metadata alone can tell is still answered.
  } else {
    // `O_NOFOLLOW` guards only the last component. A directory on the way that was swapped for a
    // link is caught here, by asking where the descriptor really landed.
    auto opened = opened_path(fd.get());
    if (!opened || !root.contains(*opened))
      return ws_fail(WorkspaceServiceError::outside_project());
    real = *opened;
    // Replaces the earlier metadata, so that type and size belong to the opened file and not to
    // whatever the path named before.
    if (::fstat(fd.get(), &st) != 0) return ws_fail(WorkspaceServiceError::io(errno));
    if (!S_ISREG(st.st_mode)) return ws_fail(not_a_file());
    // Non-blocking mode was needed only for the open, so it is cleared before anything is read.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0)
      return ws_fail(WorkspaceServiceError::io(errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The kind is judged by the real file's name, while the answer carries the path as requested.
  const std::string name = real.filename().string();
  const std::string request_path(path);

  // The 16-byte header: an SQLite database is listed whatever its name.
  if (fd.get() >= 0) {
    // Fifteen characters and the terminating NUL make up the 16 bytes compared.
    static constexpr char kSqliteMagic[16] = "SQLite format 3";
    auto head = read_prefix(fd.get(), 16);
    // A failed or short read is no error here; the file just goes on to the next steps.
    if (head && head->size() == 16 && std::memcmp(head->data(), kSqliteMagic, 16) == 0) {
      if (size > limits.database_bytes)
        return FilePreview{FilePreview::TooLarge{request_path, size, limits.database_bytes}};
      // When no listing comes back, the file falls through to the remaining checks, where one
      // named "x.db" is answered as binary.
      if (auto db = list_database(proc_fd_path(fd.get()), request_path, size))
        return FilePreview{std::move(*db)};
    }
  }

  // Comes before the size limits, so a huge library is reported as binary with its size and not as
  // too large.
  if (has_binary_extension(name)) return FilePreview{FilePreview::Binary{request_path, size}};

  auto archived =
      archive::preview_archive(archive::SourceFile{fd.get(), open_error, size}, name, request_path);
  // There are three outcomes: an error ends the request, a value is the answer, and an empty
  // optional passes the file on.
  if (!archived) return ws_fail(archived.error());
  if (*archived) return std::move(**archived);

  const auto mime = mime_for(name);
  const std::uint64_t kind_limit = mime ? limits.image_bytes : limits.text_bytes;
  // The request can lower the limit but not raise it: for text, asking for 1,000,000 under the
  // default limits still gives 524,288. Zero counts as 1, so an empty file still passes.
  const std::uint64_t limit =
      std::min<std::uint64_t>(kind_limit, std::max<std::uint32_t>(max_bytes, 1));
  if (size > limit) return FilePreview{FilePreview::TooLarge{request_path, size, limit}};

  // An unreadable file fails only here, after its name and size have had the chance to answer.
  if (fd.get() < 0) return ws_fail(WorkspaceServiceError::io(open_error));
  auto content = read_prefix(fd.get(), size);
  if (!content) return ws_fail(WorkspaceServiceError::io(content.error()));

  if (mime) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(content->data());
    const std::span<const std::uint8_t> bytes(data, content->size());
    // An image whose dimensions cannot be read is not refused; it carries default ones.
    const Dimensions dims = image_dimensions(*mime, bytes).value_or(Dimensions{});
    const auto original = [&] {
      return FilePreview{FilePreview::Image{request_path, std::string(*mime), dims.width,
                                            dims.height, base::Bytes(bytes.begin(), bytes.end()),
                                            false}};
    };
    // Both sides must fit: a long, narrow image with one side over the bound still goes on towards
    // a thumbnail.
    if (variant == protocol::ImageVariant::Original ||
        (dims.width <= kThumbnailSide && dims.height <= kThumbnailSide))
      return original();
    // Images the header says are too large are never decoded; their own bytes go out.
    if (std::uint64_t{dims.width} * dims.height >= kMostDecodedPixels) return original();
    auto thumb = make_thumbnail(bytes);
    // A failed thumbnail costs only the reduction: the original bytes go out under their own type.
    if (!thumb) return original();
    // Type and dimensions describe the thumbnail, which is JPEG whatever the source was.
    return FilePreview{FilePreview::Image{request_path, "image/jpeg", thumb->width, thumb->height,
                                          base::Bytes(thumb->jpeg.begin(), thumb->jpeg.end()),
                                          false}};
  }

  // NUL is valid UTF-8, so it needs its own test. An empty file passes both and is shown as empty
  // text.
  if (content->find('\0') == std::string::npos && base::is_valid_utf8(*content))
    return FilePreview{FilePreview::Text{request_path, std::string(language_for(name)),
                                         std::move(*content), false}};
  return FilePreview{FilePreview::Binary{request_path, size}};
}

WsResult<FilePreview> read_file_preview(const ProjectRoot& root,
                                        const protocol::WorkspaceRequest::ReadFile& args,
                                        const PreviewLimits& limits) {
  return read_with_limits(root, args.path, args.max_bytes, args.image_variant, limits);
}

}  // namespace velomink::workspace::files
