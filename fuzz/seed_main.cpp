// A fuzz target without libFuzzer: runs its LLVMFuzzerTestOneInput once on the empty input and
// once on each file given (a directory gives its files, in name order), as libFuzzer does
// before it starts mutating. The suite runs every target this way over its seeds, so a harness
// that no longer compiles, or that crashes, trips or leaks on a seed, fails the suite; the
// sanitizers of the build catch what a check does not.
//
//   fuzz_NAME_seeds FILE_OR_DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input in a buffer of exactly its size, so that a read past its end is one the sanitizer
// sees.
void run_one(const std::string& bytes) {
  const auto buf = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.get());
  (void)LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> in_dir;
      for (const auto& e : fs::directory_iterator(arg))
        if (e.is_regular_file()) in_dir.push_back(e.path());
      std::sort(in_dir.begin(), in_dir.end());
      files.insert(files.end(), in_dir.begin(), in_dir.end());
    } else if (fs::is_regular_file(arg, ec)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such file or directory: %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  // Seeds that went missing would make this pass while running nothing.
  if (files.empty()) {
    std::fprintf(stderr, "%s: no seeds given\n", argv[0]);
    return 2;
  }
  run_one({});
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], f.c_str());
      return 2;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::printf("%s (%zu bytes)\n", f.filename().c_str(), bytes.size());
    std::fflush(stdout);
    run_one(bytes);
  }
  std::printf("%zu seeds and the empty input: no crash\n", files.size());
  return 0;
}
