// Every text written to the wire is valid UTF-8: the writer and its counter refuse any other
// with an encode error, wherever the text sits (a workspace record, a terminal cell composed by
// the row writer), so a missed source can never put bytes on the wire that the app refuses.

#include <gtest/gtest.h>

#include "protocol/encoded_len.hpp"
#include "protocol/msgpack_test.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {
namespace {

using namespace msgpack_test;

TEST(Utf8OnTheWire, TheWriterAndTheCounterRefuseInvalidText) {
  for (const std::string bad : {"a\xFF", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\x80"}) {
    Bytes out;
    mp::Writer<mp::VecSink> w{mp::VecSink(out)};
    w.uint(1);
    w.str(bad);
    w.str("fine");
    ASSERT_FALSE(w.ok()) << bad;
    EXPECT_NE(w.error()->text().find("not valid UTF-8"), std::string::npos) << w.error()->text();
    mp::Writer<mp::CountSink> c{mp::CountSink()};
    c.str(bad);
    EXPECT_EQ(mp::count_result(c), SIZE_MAX) << bad;
  }
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out)};
  w.str("h\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_TRUE(w.ok());
}

TEST(Utf8OnTheWire, AWorkspaceResponseWithAnInvalidNameDoesNotEncode) {
  WorkspaceResponseEnvelope env;
  env.request_id = "r1";
  env.project_id = "p";
  DirectoryPage page;
  page.entries.push_back(DirectoryEntry{"bad\xFF", "bad\xFF", false, 1, std::nullopt});
  env.result.value = WorkspaceResponse{page};
  const PlainMsg msg{env};
  const auto bytes = serialize(msg);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().text().find("not valid UTF-8"), std::string::npos);
  EXPECT_EQ(plain_msg_encoded_len(msg), SIZE_MAX);

  page.entries[0] = DirectoryEntry{"bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD", false, 1, std::nullopt};
  env.result.value = WorkspaceResponse{page};
  EXPECT_TRUE(serialize(PlainMsg{env}).has_value());
}

// The row writer composes short cell texts itself; an invalid one still fails, a lone high
// byte (which the one-character shortcut would have taken) included.
TEST(Utf8OnTheWire, TerminalCellTextsAreCheckedByTheRowWriter) {
  for (const std::string& bad :
       {std::string("\xFF"), std::string("e\xCC"), std::string(30, 'x') + "\xE2\x82"}) {
    TerminalRow row{7, false, {CellRun{0, {TerminalCell{"a", 1}, TerminalCell{bad, 1}}}}};
    const auto bytes = mp::encode(row);
    EXPECT_FALSE(bytes.has_value()) << bad;
    EXPECT_EQ(mp::encoded_len(row), SIZE_MAX) << bad;
  }
  TerminalRow good{7, false, {CellRun{0, {TerminalCell{"a", 1}, TerminalCell{"\xE4\xB8\xAD", 2}}}}};
  EXPECT_TRUE(mp::encode(good).has_value());
}

}  // namespace
}  // namespace velomink::protocol
