// The launcher's project screen with 200 entries at 200x60: a full redraw, a selection move
// that does not scroll and one that does, each as frame build plus diff. The bytes written per
// frame are reported as a counter (target: a non-scrolling move under 1 KiB, any frame under
// 1 ms).

#include <benchmark/benchmark.h>

#include "launcher/choices.hpp"
#include "launcher/render.hpp"
#include "launcher/select.hpp"
#include "launcher/tui/renderer.hpp"

namespace {

using namespace velomink::tui;

std::vector<ProjectChoice> two_hundred_projects() {
  std::vector<velomink::cli::recent_store::RecentRecord> recent(198);
  for (std::size_t i = 0; i < recent.size(); ++i)
    recent[i].project = "/home/user/projects/some-project-" + std::to_string(i);
  return project_choices(recent, {}, CliLanguage::English, std::filesystem::path("/home/user"));
}

constexpr Rect kArea{0, 0, 200, 60};

void draw(Buffer& frame, const std::vector<ProjectChoice>& projects, ListState& sel) {
  render::draw_project_screen(frame, kArea, "Claude Code", projects, sel, CliLanguage::English,
                              UpdateNotice{"0.2.0"});
}

void BM_FullRedraw(benchmark::State& state) {
  const auto projects = two_hundred_projects();
  ListState sel{0, 0};
  Buffer frame;
  std::string out;
  for (auto _ : state) {
    Renderer renderer;  // nothing known: the whole frame
    out.clear();
    draw(frame, projects, sel);
    renderer.render(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullRedraw);

// Moves between `a` and `b` back and forth; each iteration is one frame.
void run_moves(benchmark::State& state, std::size_t a, std::size_t b, std::size_t offset_a) {
  const auto projects = two_hundred_projects();
  ListState sel{a, offset_a};
  Buffer frame;
  Renderer renderer;
  std::string out;
  draw(frame, projects, sel);
  renderer.render(frame, out);
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool forward = true;
  for (auto _ : state) {
    sel.selected = forward ? b : a;
    forward = !forward;
    out.clear();
    draw(frame, projects, sel);
    renderer.render(frame, out);
    bytes += out.size();
    ++frames;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}

void BM_MoveWithoutScroll(benchmark::State& state) {
  run_moves(state, 10, 11, 0);
}
BENCHMARK(BM_MoveWithoutScroll);

// 49 rows are visible: moving from the last visible row down scrolls by one, and back up from
// the new first row scrolls back.
void BM_MoveThatScrolls(benchmark::State& state) {
  const auto projects = two_hundred_projects();
  ListState sel{100, 52};  // 100 is the last visible row
  Buffer frame;
  Renderer renderer;
  std::string out;
  draw(frame, projects, sel);
  renderer.render(frame, out);
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool down = true;
  for (auto _ : state) {
    // Down from the last visible row scrolls one row; up from the first visible row scrolls back.
    sel.selected = down ? sel.offset + 49 : sel.offset - 1;
    down = !down;
    out.clear();
    draw(frame, projects, sel);
    renderer.render(frame, out);
    bytes += out.size();
    ++frames;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_MoveThatScrolls);

}  // namespace

BENCHMARK_MAIN();
