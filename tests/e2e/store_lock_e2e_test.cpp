// The stores and standard output through the real binary: store files that are not plain
// files, two processes changing recent.json at once, and output that cannot be written.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/velomink_in_pty.hpp"
#include "pty/process.hpp"

namespace velomink::e2e {
namespace {

// `script` run by sh with the binary as $0 and the configuration under `config_home`.
pty::ProcessRun run_sh(const std::string& script, const std::filesystem::path& config_home) {
  pty::CommandBuilder sh("/bin/sh");
  sh.arg("-c").arg(script).arg(velomink_program());
  sh.env("XDG_CONFIG_HOME", config_home.string()).env("LANG", "C").env_remove("LC_ALL");
  pty::ProcessOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto ran = pty::run_process(sh, options);
  EXPECT_TRUE(ran) << script;
  return ran ? std::move(*ran) : pty::ProcessRun{};
}

// config.json and recent.json as a FIFO, a link to /dev/zero and a 17 MiB file: the commands
// that read them fail with the read error at once, and the launcher goes on without them.
TEST(StoreFiles, ThatAreNotPlainFilesAreReadFailuresNeverAHangOrAnAbort) {
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      kinds = {
          {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
          {"/dev/zero",
           [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
          {"17 MiB",
           [](const std::filesystem::path& p) {
             std::ofstream(p).close();
             std::filesystem::resize_file(p, std::size_t{17} << 20);
           }},
      };
  for (const auto& [file, command] :
       {std::pair{"config.json", "config"}, std::pair{"recent.json", "recent"}}) {
    for (const auto& [kind, make] : kinds) {
      TempDir cfg;
      std::filesystem::create_directories(cfg / "velomink");
      const auto path = cfg / "velomink" / file;
      make(path);
      const std::map<std::string, std::optional<std::string>> env = {
          {"XDG_CONFIG_HOME", cfg.path().string()}};
      VelominkInPty v({command}, env);
      const auto st = v.wait_exit(std::chrono::seconds(5));
      if (!st) {
        ADD_FAILURE() << file << " as " << kind << ": still running\n" << v.output();
        continue;
      }
      EXPECT_EQ(st->code, 1) << file << " as " << kind << "\n" << v.output();
      EXPECT_TRUE(v.output().starts_with("Error: failed to read " + path.string() + "\n"))
          << file << " as " << kind << "\n"
          << v.output();

      // The launcher reads both stores; an endless one once ended it by running out of memory.
      if (kind != "/dev/zero") continue;
      VelominkInPty launcher({}, env);
      ASSERT_TRUE(launcher.wait_for("choose a tool to launch", std::chrono::seconds(5)))
          << file << " as " << kind << "\n"
          << launcher.output();
      launcher.type("q");
      const auto end = launcher.wait_exit(std::chrono::seconds(5));
      ASSERT_TRUE(end) << file << " as " << kind;
      EXPECT_EQ(end->code, 0) << file << " as " << kind << "\n" << launcher.output();
    }
  }
}

// Two `velomink forget` loops at once, each forgetting records of its own: every forgotten
// record is gone, every other one kept.
TEST(StoreFiles, LongTwoForgetLoopsAtOnceUndoNothing) {
  constexpr int kEach = 30;
  TempDir cfg;
  std::filesystem::create_directories(cfg / "velomink");
  {
    std::ofstream out(cfg / "velomink" / "recent.json");
    out << R"({"version": 1, "records": [)";
    for (int i = 0; i < 3 * kEach; ++i) {
      out << (i ? "," : "") << R"({"id": "r)" << i << R"(", "kind": "shell", "project": "/p)" << i
          << R"(", "relay": "ws://r", "last_used_at": )" << 1000 - i << R"(, "use_count": 1})";
    }
    out << "]}";
  }
  auto loop = [&](int who) {
    std::string ids;
    for (int k = 0; k < kEach; ++k) ids += " r" + std::to_string(who * kEach + k);
    return run_sh("for id in" + ids + "; do \"$0\" forget $id >/dev/null || exit 1; done",
                  cfg.path());
  };
  pty::ProcessRun runs[2];
  std::thread other([&] { runs[1] = loop(1); });
  runs[0] = loop(0);
  other.join();
  for (const auto& r : runs) EXPECT_TRUE(r.exit().success()) << r.err;

  std::ifstream in(cfg / "velomink" / "recent.json");
  std::stringstream text;
  text << in.rdbuf();
  for (int i = 0; i < 3 * kEach; ++i) {
    const bool present = text.str().find("\"r" + std::to_string(i) + "\"") != std::string::npos;
    EXPECT_EQ(present, i >= 2 * kEach) << "record r" << i;
  }
}

// Help and version into a standard output that cannot be written: a failure with the write
// error, not a silent success.
TEST(StandardOutput, HelpAndVersionIntoAFullDeviceFail) {
  TempDir cfg;
  for (const std::string flag : {"--help", "-V"}) {
    const auto r = run_sh("exec \"$0\" " + flag + " >/dev/full", cfg.path());
    EXPECT_EQ(r.exit().code, 1) << flag << "\n" << r.err;
    EXPECT_EQ(r.err,
              "Error: failed to write to standard output\n\nCaused by:\n    No space left on "
              "device (os error 28)\n")
        << flag;
  }
}

}  // namespace
}  // namespace velomink::e2e
