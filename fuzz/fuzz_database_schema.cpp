// The SQLite schema listing on an arbitrary file, opened read-only and immutable as the preview
// opens it: a listing within its row limits, or none, never a crash. SQLite resolves symbolic
// links in the path it is given, so the bytes go to a real file, one per process, rewritten
// for every input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "workspace/database/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vf = velomink::workspace::files;
  using velomink::fuzz::check;
  // The file goes with the object that names it, when the process exits normally; an exit
  // handler registered while the name was being made would run after the name is destroyed.
  struct TempFile {
    TempFile() {
      const char* dir = std::getenv("TMPDIR");
      path = std::string(dir != nullptr ? dir : "/tmp") + "/fuzz-schema-XXXXXX";
      const int fd = ::mkstemp(path.data());
      if (fd < 0) velomink::fuzz::fail("mkstemp");
      ::close(fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { ::unlink(path.c_str()); }
    std::string path;
  };
  static const TempFile file;
  const std::string& path = file.path;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) velomink::fuzz::fail("open the database file");
    for (std::size_t off = 0; off < size;) {
      const ssize_t w = ::write(fd, data + off, size - off);
      if (w <= 0) velomink::fuzz::fail("write the database file");
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
  }
  const auto db = vf::list_database(path, "fuzz.sqlite", size);
  if (!db) return 0;
  check(db->objects.size() <= static_cast<std::size_t>(vf::kSchemaRows), "too many objects");
  check(db->has_more == (db->objects.size() == static_cast<std::size_t>(vf::kSchemaRows)),
        "has_more disagrees with the rows");
  for (const auto& o : db->objects) {
    check(o.kind == "table" || o.kind == "view" || o.kind == "index", "an object of another kind");
    check(o.columns.size() <= static_cast<std::size_t>(vf::kColumnRows), "too many columns");
    check(o.kind != "index" || o.columns.empty(), "an index with columns");
  }
  return 0;
}
