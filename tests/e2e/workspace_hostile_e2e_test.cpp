// Files a hostile project can hold, previewed by the app through the real binary: each gets the
// answer its preview rules give, and the session goes on answering.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/seven_zip_bomb.hpp"

namespace velomink::e2e {
namespace {

// Binding an AF_UNIX socket creates its node in the filesystem, and closing the descriptor does
// not remove it, so a path that is not a regular file stays behind. It returns void because the
// ASSERT macros need that.
void make_socket(const std::filesystem::path& where) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = where.string();
  // Strictly less, because the copy below also writes the terminating NUL: a path as long as
  // sun_path would overrun it by one byte.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(s);
}

// Speaks the workspace protocol over a LiveApp it only borrows, so the app must outlive it. Call
// start() before read_file(), since project_id_ is empty until then.
class HostileProject {
 public:
  explicit HostileProject(LiveApp& s) : s_(s) {}

  void start() {
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState,
                          protocol::Capability::SnapshotRecovery, protocol::Capability::CliMetadata,
                          protocol::Capability::WorkspaceRpc};
    s_.send(PlainMsg{hello});
    s_.send(PlainMsg{protocol::ResumeV2{}});
    std::optional<protocol::CliMetadata> metadata;
    // The project id comes from the app's CliMetadata message. If the wait ends without one,
    // metadata stays empty and the assertion below fails before anything is dereferenced.
    s_.until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    });
    ASSERT_TRUE(metadata && metadata->project_id);
    project_id_ = *metadata->project_id;
  }

  // The answer to one `read_file` of `path`.
  std::optional<protocol::WorkspaceResult> read_file(const std::string& path) {
    protocol::WorkspaceRequestEnvelope request;
    // The counter gives each request its own id, starting at read-1, so an answer can be matched
    // to its request.
    request.request_id = "read-" + std::to_string(++next_);
    request.project_id = project_id_;
    request.deadline_unix_ms = now_unix_ms() + 60'000;
    request.operation.value =
        protocol::WorkspaceRequest::ReadFile{.path = path, .max_bytes = 1u << 20};
    s_.send(PlainMsg{request});
    std::optional<protocol::WorkspaceResult> got;
    s_.until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::WorkspaceResponseEnvelope>())
        if (x->request_id == request.request_id) got = x->result;
      return got.has_value();
    });
    return got;
  }

 private:
  LiveApp& s_;
  std::string project_id_;
  int next_ = 0;
};

TEST(WorkspaceHostileE2e, SocketsAndEntryBombsGetTheirErrorsAndTheSessionGoesOn) {
  LiveApp s;
  { std::ofstream(s.project / "ok.txt") << "plain words"; }
  // A failed ASSERT inside a helper returns only from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(make_socket(s.project / "sock"));
  ASSERT_NO_FATAL_FAILURE(make_socket(s.project / "sock.7z"));
  {
    const auto bomb = workspace::test::seven_zip::lzma2_archive(
        workspace::test::seven_zip::empty_entries_header(20'000'000));
    std::ofstream(s.project / "bomb.7z", std::ios::binary)
        .write(reinterpret_cast<const char*>(bomb.data()),
               static_cast<std::streamsize>(bomb.size()));
  }
  ASSERT_NO_FATAL_FAILURE(s.start());
  HostileProject p(s);
  ASSERT_NO_FATAL_FAILURE(p.start());

  // Both sockets expect the same message, so the .7z suffix must not send one to the archive
  // reader. The bomb is a regular file and must fail as an archive instead.
  const std::pair<const char*, const char*> refused[] = {
      {"sock", "path is not a file"},
      {"sock.7z", "path is not a file"},
      {"bomb.7z", "archive could not be read"},
  };
  for (const auto& [path, message] : refused) {
    const auto r = p.read_file(path);
    ASSERT_TRUE(r) << path;
    ASSERT_FALSE(r->ok()) << path;
    const auto& err = std::get<protocol::WorkspaceError>(r->value);
    EXPECT_EQ(err.code, protocol::WorkspaceErrorCode::InvalidRequest) << path;
    EXPECT_EQ(err.message, message) << path;
    EXPECT_FALSE(err.retryable) << path;
  }

  // Sent as read-4 on the same session, after the three refusals, to show that they did not stop
  // it answering.
  const auto r = p.read_file("ok.txt");
  ASSERT_TRUE(r && r->ok());
  const auto* file =
      std::get_if<protocol::FilePreview>(&std::get<protocol::WorkspaceResponse>(r->value).value);
  ASSERT_NE(file, nullptr);
  const auto* text = std::get_if<protocol::FilePreview::Text>(&file->value);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->content, "plain words");

  s.type("exit 0\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
