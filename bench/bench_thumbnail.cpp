// Thumbnails of a 4000 x 3000 JPEG (under 1 MiB) and a 2000 x 2000 PNG, beside vipsthumbnail
// and ImageMagick's convert run as processes on the same files; and the listing of the first 50
// entries of a 100,000-entry ZIP beside `unzip -l | head`. The counter mad_vs_imagemagick is
// the mean absolute difference (0..255 per channel) between our thumbnail and convert's.
//
// Then the large inputs alone: a 6000 x 4500 JPEG, the same photo stored on its side with an
// EXIF orientation of 6, the same as an Adobe CMYK JPEG, and a 4000 x 3000 palette PNG. Their
// counter peak_rss_mib is the peak resident memory of a fresh process of this binary that reads
// the file and makes one thumbnail of it (`bench_thumbnail --peak-rss-of <file>`), and
// idle_rss_mib that of the same process having read the file only.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/archive/archive.hpp"
#include "workspace/files/image.hpp"

namespace {

namespace fs = std::filesystem;
namespace vf = velomink::workspace::files;
using Bytes = std::vector<std::uint8_t>;

// A photo-like scene: smooth light, a few soft shapes and fine texture.
vf::Rgb scene(std::uint32_t w, std::uint32_t h) {
  vf::Rgb img;
  img.width = w;
  img.height = h;
  // Three bytes per pixel, rows packed with no padding: pixel (x, y) starts at (y * w + x) * 3.
  // The PNG and JPEG writers below index the buffer the same way, so the layout must stay in step
  // with them.
  img.pixels.resize(std::size_t{w} * h * 3);
  // A fixed seed makes the picture identical on every run, so timings and difference counters can
  // be compared between runs.
  std::uint32_t noise = 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double fy = static_cast<double>(y) / h;
      // The distance is taken in fractions of the width and height, so the disc is round only in a
      // square image. At 4000 x 3000 it is an ellipse reaching 800 pixels sideways and 600 up and
      // down.
      const double disc = std::hypot(fx - 0.35, fy - 0.45) < 0.2 ? 1.0 : 0.0;
      const double wave = 0.5 + 0.5 * std::sin(fx * 40.0 + fy * 13.0);
      // A linear congruential step that relies on unsigned wrap-around. The state runs on from
      // pixel to pixel, so the texture depends on the row-by-row loop order.
      noise = noise * 1664525u + 1013904223u;
      // The top two bits give 0 to 3, so the grain is one of -1.5, -0.5, 0.5 and 1.5.
      const double grain = static_cast<double>(noise >> 30) - 1.5;
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      // Converting a double outside 0..255 to a byte is undefined, hence the clamp before the
      // cast. With the present factors it has nothing to cut: red, for example, stays under 60 +
      // 150 + 40 + 1.5 = 251.5.
      p[0] = static_cast<std::uint8_t>(std::clamp(60 + 150 * fx + 40 * disc + grain, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(80 + 100 * fy + 30 * wave + grain, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(120 + 90 * disc - 50 * fy + grain, 0.0, 255.0));
    }
  }
  return img;
}

// Encodes through libpng's simplified API, in two passes over the same pixels: one to learn the
// size, one to write.
Bytes png_of(const vf::Rgb& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and stores the number of bytes needed in `size`. A
  // row stride of 0 means tightly packed rows.
  png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr);
  // The second call sets `size` to the bytes really written, so the vector is cut to that length.
  out.resize(size);
  return out;
}

// The scene quantised to a 6 x 7 x 6 colour cube, written as an 8-bit palette PNG.
Bytes palette_png_of(const vf::Rgb& img) {
  // Room for 256 RGB entries, of which the cube fills the first 6 * 7 * 6 = 252; the rest stay
  // black and are not declared to libpng below.
  std::vector<std::uint8_t> map(256 * 3, 0);
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 7; ++g)
      for (int b = 0; b < 6; ++b) {
        // Blue varies fastest, then green, then red. The last colour, r = 5, g = 6, b = 5, lands
        // on (35 + 6) * 6 + 5 = 251. The pixel loop below must use the same formula, or pixels
        // would point at the wrong colours.
        const int i = (r * 7 + g) * 6 + b;
        map[i * 3] = static_cast<std::uint8_t>(r * 51);
        map[i * 3 + 1] = static_cast<std::uint8_t>(g * 42);
        map[i * 3 + 2] = static_cast<std::uint8_t>(b * 51);
      }
  std::vector<std::uint8_t> index(std::size_t{img.width} * img.height);
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::uint8_t* p = &img.pixels[i * 3];
    // Each channel is scaled to its level by integer division, without dithering. For the pixel
    // (100, 150, 200) the levels are 2, 4 and 4, so the index is (2 * 7 + 4) * 6 + 4 = 112, whose
    // palette colour is (102, 168, 204). A value of 255 gives at most level 5 or 6, so no index
    // exceeds 251.
    index[i] =
        static_cast<std::uint8_t>(((p[0] * 6 / 256) * 7 + p[1] * 7 / 256) * 6 + p[2] * 6 / 256);
  }
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB_COLORMAP;
  // Must equal the size of the colour cube, since every index written has to lie below it.
  pi.colormap_entries = 252;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, index.data(), 0, map.data());
  Bytes out(size);
  png_image_write_to_memory(&pi, out.data(), &size, 0, index.data(), 0, map.data());
  out.resize(size);
  return out;
}

// The picture as a CMYK JPEG the way Photoshop writes one: an Adobe marker and inverted inks.
Bytes cmyk_jpeg_of(const vf::Rgb& img) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error, so the calls below have no
  // error returns to check.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates the output with malloc and grows it as needed.
  // `buf` and `size` are final only after jpeg_finish_compress, and the caller has to free the
  // buffer.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // Reads in_color_space, so that must be set first. For CMYK input it keeps four channels in the
  // file and turns the Adobe marker on. It also resets the quality, which is why jpeg_set_quality
  // comes after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 82, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(std::size_t{img.width} * 4);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (c.next_scanline < c.image_height) {
    const std::uint8_t* p = &img.pixels[std::size_t{c.next_scanline} * img.width * 3];
    for (std::uint32_t x = 0; x < img.width; ++x) {
      // Inverted inks: the stored value is 255 - ink, and with no black ink that is the RGB.
      row[x * 4] = p[x * 3];
      row[x * 4 + 1] = p[x * 3 + 1];
      row[x * 4 + 2] = p[x * 3 + 2];
      row[x * 4 + 3] = 255;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copies the stream into a vector, so that the malloc buffer can be released here and callers
  // own ordinary memory.
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// `jpeg` with an APP1 Exif segment after its SOI that holds only the orientation tag.
Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  // Only the low byte of `orientation` is stored, so the value must fit in one byte.
  const std::uint8_t app1[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0,
      'M',  'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(orientation),
      0,    0,    0,    0,    0,    0};
  // The SOI marker is the first two bytes, so `jpeg` must hold at least those. Everything after it
  // is copied unchanged: the result has the same compressed picture as the input and differs in
  // the added segment alone.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), std::begin(app1), std::end(app1));
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Appends the low `n` bytes of `v`, least significant first, as ZIP stores its numbers: put(b,
// 0x031E, 2) adds 1E 03. Higher bits are dropped without notice, and `n` must not exceed 8.
void put(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A ZIP of `n` empty stored entries (local headers, central directory, end record).
Bytes zip_of(std::uint32_t n) {
  Bytes out;
  std::vector<std::uint32_t> offsets;
  // Writes both kinds of entry header, which share most of their fields. The local form takes 30
  // bytes plus the name, the central one 46 plus the name. `off` is used by the central form only.
  // The checksum and both sizes are zero because the entries are empty, so no data follows a local
  // header.
  const auto header = [&](std::uint32_t sig, const std::string& name, bool central,
                          std::uint32_t off) {
    put(out, sig, 4);
    if (central) put(out, 0x031E, 2);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0x6000, 2);
    put(out, 0x5A21, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, name.size(), 2);
    put(out, 0, 2);
    if (central) {
      put(out, 0, 2);
      put(out, 0, 2);
      put(out, 0, 2);
      put(out, 0, 4);
      put(out, off, 4);
    }
    out.insert(out.end(), name.begin(), name.end());
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    // Taken before the header is written, so it is where the header starts. The first entry is at
    // 0 and, with the 13 characters of "dir/file0.txt", the second is at 30 + 13 = 43. The central
    // directory refers back to these offsets.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    header(0x04034b50, "dir/file" + std::to_string(i) + ".txt", false, 0);
  }
  const std::size_t cd = out.size();
  for (std::uint32_t i = 0; i < n; ++i)
    header(0x02014b50, "dir/file" + std::to_string(i) + ".txt", true, offsets[i]);
  const std::size_t cd_size = out.size() - cd;
  if (n > 0xFFFF) {  // the count needs the ZIP64 end records
    // Remembered because the ZIP64 locator written after this record has to point back at it.
    const std::size_t rec = out.size();
    put(out, 0x06064b50, 4);
    // The record's size leaves out its own signature and this size field: 2 + 2 + 4 + 4 + 4 * 8 =
    // 44 bytes follow.
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, n, 8);
    put(out, n, 8);
    put(out, cd_size, 8);
    put(out, cd, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, rec, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  // The end record has 16 bits for the count. For 100,000 entries it holds 0xFFFF, which tells a
  // reader to take the real count from the ZIP64 record.
  put(out, std::min<std::uint32_t>(n, 0xFFFF), 2);
  put(out, std::min<std::uint32_t>(n, 0xFFFF), 2);
  // Size and offset still fit in 32 bits here: for 100,000 entries the directory starts at byte
  // 4,688,890 and is 6,288,890 bytes long.
  put(out, cd_size, 4);
  put(out, cd, 4);
  put(out, 0, 2);
  return out;
}

// The input pictures and the archive, made once per process. The pictures are kept in memory for
// the in-process benchmarks, and all inputs are also written to a temporary directory, since the
// external tools and the memory-measuring children need paths. The destructor removes the
// directory with everything the benchmarks added to it.
struct Fixtures {
  fs::path dir;
  Bytes jpeg;
  Bytes png;
  Bytes large_jpeg;
  Bytes sideways_jpeg;
  Bytes cmyk_jpeg;
  Bytes palette_png;
  Fixtures() {
    // The process id keeps two runs at the same time from sharing a directory.
    dir = fs::temp_directory_path() / ("vm-bench-thumb-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    jpeg = *vf::encode_jpeg(scene(4000, 3000));
    png = png_of(scene(2000, 2000));
    write("photo.jpg", jpeg);
    write("square.png", png);
    write("many.zip", zip_of(100'000));
    {
      // The raw picture takes 6000 * 4500 * 3 = 81,000,000 bytes. The enclosing block frees it
      // before the next scene is built.
      const vf::Rgb large = scene(6000, 4500);
      large_jpeg = *vf::encode_jpeg(large);
      cmyk_jpeg = cmyk_jpeg_of(large);
    }
    // Made from the already encoded bytes, so the sideways and the upright benchmark decode the
    // same compressed data.
    sideways_jpeg = with_orientation(large_jpeg, 6);
    palette_png = palette_png_of(scene(4000, 3000));
    write("large.jpg", large_jpeg);
    write("sideways.jpg", sideways_jpeg);
    write("cmyk.jpg", cmyk_jpeg);
    write("palette.png", palette_png);
  }
  ~Fixtures() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& name, const Bytes& b) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any command opens it.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir / name).string(); }
};

Fixtures& fixtures() {
  // Built on the first call and destroyed at normal exit. The benchmarks call this outside their
  // timed loops, so the set-up is not measured. A child started by child_rss returns from main
  // without calling it and so builds none of these pictures.
  static Fixtures f;
  return f;
}

bool have(const char* tool) {
  // The shell's `command -v` exits with 0 when the tool is found. The name goes into the command
  // unquoted, so it must be a plain word.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void run_or_skip(benchmark::State& state, const char* tool, const std::string& cmd) {
  if (!have(tool)) {
    state.SkipWithError((std::string(tool) + " is not installed").c_str());
    return;
  }
  // Each iteration includes starting a shell and the tool, and reading the input file. That work
  // happens in child processes, so it shows in the wall time and not in this process's CPU time.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// Compares decoded pixels, so the loss of our own JPEG encoding is part of the result. The
// reference is a PNG and adds no such loss. Returns -1 when convert is missing or fails, and -2
// when a picture does not decode or the two sizes differ; a real difference is never negative.
double mad_against_convert(const Bytes& ours, const std::string& input) {
  const std::string out = fixtures().path("im-ref.png");
  const std::string cmd =
      "convert '" + input + "' -filter Lanczos -resize 512x512 '" + out + "' 2>/dev/null";
  if (!have("convert") || std::system(cmd.c_str()) != 0) return -1;
  std::ifstream in(out, std::ios::binary);
  const Bytes ref_bytes((std::istreambuf_iterator<char>(in)), {});
  const auto ref = vf::decode_image(ref_bytes);
  const auto mine = vf::decode_image(ours);
  // Equal sizes are required because the loop below walks both pixel arrays with one index.
  // convert fits the picture inside 512x512 and keeps its proportions, so 4000 x 3000 becomes 512
  // x 384.
  if (!ref || !mine || ref->width != mine->width || ref->height != mine->height) return -2;
  double sum = 0;
  for (std::size_t i = 0; i < ref->pixels.size(); ++i)
    sum += std::abs(int(ref->pixels[i]) - int(mine->pixels[i]));
  return sum / static_cast<double>(ref->pixels.size());
}

void BM_ThumbnailJpeg4000x3000(benchmark::State& state) {
  const Bytes& in = fixtures().jpeg;
  Bytes last;
  for (auto _ : state) {
    auto t = vf::make_thumbnail(in);
    if (!t) state.SkipWithError("thumbnail failed");
    // Keeps the latest thumbnail beyond the loop, where it is saved and compared without being
    // timed.
    last = std::move(t->jpeg);
    benchmark::DoNotOptimize(last.data());
  }
  fixtures().write("ours-photo.jpg", last);
  // VM_BENCH_KEEP=<dir> keeps our thumbnail for a look by eye.
  if (const char* keep = std::getenv("VM_BENCH_KEEP")) {
    std::ofstream(fs::path(keep) / "thumbnail-photo.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(last.data()),
               static_cast<std::streamsize>(last.size()));
  }
  state.counters["input_kib"] = static_cast<double>(in.size()) / 1024.0;
  state.counters["mad_vs_imagemagick"] = mad_against_convert(last, fixtures().path("photo.jpg"));
}

void BM_ThumbnailPng2000x2000(benchmark::State& state) {
  const Bytes& in = fixtures().png;
  Bytes last;
  for (auto _ : state) {
    auto t = vf::make_thumbnail(in);
    if (!t) state.SkipWithError("thumbnail failed");
    last = std::move(t->jpeg);
    benchmark::DoNotOptimize(last.data());
  }
  fixtures().write("ours-square.jpg", last);
  state.counters["mad_vs_imagemagick"] = mad_against_convert(last, fixtures().path("square.png"));
}

void BM_VipsJpeg4000x3000(benchmark::State& state) {
  // The suffix in brackets is a libvips save option. It asks for JPEG quality 82, the same number
  // the convert benchmarks pass. The single quotes keep the shell from treating the brackets as a
  // pattern.
  run_or_skip(state, "vipsthumbnail",
              "vipsthumbnail '" + fixtures().path("photo.jpg") + "' -s 512x512 -o '" +
                  fixtures().path("vips-photo.jpg") + "[Q=82]'");
}
void BM_VipsPng2000x2000(benchmark::State& state) {
  run_or_skip(state, "vipsthumbnail",
              "vipsthumbnail '" + fixtures().path("square.png") + "' -s 512x512 -o '" +
                  fixtures().path("vips-square.jpg") + "[Q=82]'");
}
void BM_ConvertJpeg4000x3000(benchmark::State& state) {
  run_or_skip(state, "convert",
              "convert '" + fixtures().path("photo.jpg") +
                  "' -filter Lanczos -resize 512x512 -quality 82 '" +
                  fixtures().path("im-photo.jpg") + "'");
}
void BM_ConvertPng2000x2000(benchmark::State& state) {
  run_or_skip(state, "convert",
              "convert '" + fixtures().path("square.png") +
                  "' -filter Lanczos -resize 512x512 -quality 82 '" +
                  fixtures().path("im-square.jpg") + "'");
}

// The peak resident memory (MiB) of a fresh process that thumbnails `name` once, and of one
// that only reads it; negative when the child fails.
std::pair<double, double> child_rss(const std::string& name) {
  // Runs this binary again in the given mode and reads the one number it prints. A process's peak
  // memory can only rise, so the two modes need a process each.
  const auto run = [&](const char* mode) {
    // The link is resolved here because inside the command /proc/self would mean the shell or its
    // child, not this benchmark.
    const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' " + mode + " '" +
                            fixtures().path(name) + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1.0;
    long kib = -1;
    // A child that fails prints nothing, so the missing number is what marks the failure; the exit
    // status is not looked at.
    if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    ::pclose(p);
    return kib < 0 ? -1.0 : static_cast<double>(kib) / 1024.0;
  };
  return {run("--peak-rss-of"), run("--idle-rss-of")};
}

// `in` and the file called `name` must hold the same picture: the time is measured on the bytes in
// memory, the memory use by children that read the file.
void thumbnail_alone(benchmark::State& state, const Bytes& in, const std::string& name) {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  for (auto _ : state) {
    auto t = vf::make_thumbnail(in);
    if (!t) {
      state.SkipWithError(("thumbnail failed: " + t.error()).c_str());
      // A failed result has no thumbnail to read, so the loop must end here. Width and height then
      // keep their earlier values, 0 if the first iteration failed.
      break;
    }
    w = t->width;
    h = t->height;
    benchmark::DoNotOptimize(t->jpeg.data());
  }
  // Runs after the loop, so the two child processes do not count towards the time.
  const auto [peak, idle] = child_rss(name);
  state.counters["input_kib"] = static_cast<double>(in.size()) / 1024.0;
  state.counters["width"] = w;
  state.counters["height"] = h;
  state.counters["peak_rss_mib"] = peak;
  state.counters["idle_rss_mib"] = idle;
}

void BM_ThumbnailJpeg6000x4500(benchmark::State& state) {
  thumbnail_alone(state, fixtures().large_jpeg, "large.jpg");
}
void BM_ThumbnailJpeg6000x4500Sideways(benchmark::State& state) {
  thumbnail_alone(state, fixtures().sideways_jpeg, "sideways.jpg");
}
void BM_ThumbnailCmykJpeg6000x4500(benchmark::State& state) {
  thumbnail_alone(state, fixtures().cmyk_jpeg, "cmyk.jpg");
}
void BM_ThumbnailPalettePng4000x3000(benchmark::State& state) {
  thumbnail_alone(state, fixtures().palette_png, "palette.png");
}

void BM_ZipListFirst50(benchmark::State& state) {
  const std::string path = fixtures().path("many.zip");
  // Opened once for all iterations, so the time covers the listing and not the opening of the
  // file.
  const int fd = ::open(path.c_str(), O_RDONLY);
  const auto size = static_cast<std::uint64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto r = velomink::workspace::archive::preview_archive({fd, 0, size}, "many.zip", "many.zip");
    if (!r || !*r) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
  ::close(fd);
}
void BM_UnzipListHead(benchmark::State& state) {
  // unzip prints three lines before the first entry, so 53 lines show 50 entries. The pipeline's
  // status is that of head, so unzip being cut off early does not count as a failure.
  run_or_skip(state, "unzip",
              "unzip -l '" + fixtures().path("many.zip") + "' | head -n 53 >/dev/null");
}

// Each of our thumbnail benchmarks is followed by the external tools on the same file, which puts
// them side by side in the report. The four large inputs have no counterpart.
BENCHMARK(BM_ThumbnailJpeg4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VipsJpeg4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertJpeg4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailPng2000x2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VipsPng2000x2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertPng2000x2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailJpeg6000x4500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailJpeg6000x4500Sideways)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailCmykJpeg6000x4500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailPalettePng4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipListFirst50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnzipListHead)->Unit(benchmark::kMicrosecond);

// The child of child_rss: reads the file, thumbnails it unless idle, and prints its own peak
// resident memory in KiB.
int peak_rss_of(const char* path, bool thumbnail) {
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  // Also covers a file that could not be opened. Returning before anything is printed is how
  // child_rss learns of the failure.
  if (bytes.empty()) return 1;
  if (thumbnail && !vf::make_thumbnail(bytes)) return 1;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is in KiB on Linux and is a high-water mark, so it still includes buffers the
  // thumbnail has already freed. Nothing else may go to standard output before this number,
  // because the parent parses the first thing it reads.
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library sees the arguments: it would reject
  // these flags as unrecognized, and a child must not run the benchmarks itself.
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss-of") == 0) return peak_rss_of(argv[2], true);
  if (argc == 3 && std::strcmp(argv[1], "--idle-rss-of") == 0) return peak_rss_of(argv[2], false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
