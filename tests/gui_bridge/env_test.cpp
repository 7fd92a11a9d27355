/*
 * Checks how settings are read from environment variables and how socket addresses are parsed from
 * text. Four of the tests set variables through ScopedEnv and then call the reader, with nullopt
 * standing for an unset variable; the address test passes its text directly. Apart from the
 * endpoint test, each walks a table of inputs and expected results, and a failed check names the
 * input of its row.
 */
#include "gui_bridge/env.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace velomink::gui_bridge {
namespace {

using test_support::ScopedEnv;

// The value is compared whole and untrimmed: " pipe" and "pipe\n" leave the mode off, as do other
// usual spellings of yes such as "true".
TEST(GuiBridgeEnv, PipeModeAcceptsOnlyOneOrPipeInAnyCase) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"1", true},     {"pipe", true},   {"PIPE", true},
      {"Pipe", true},  {"pIpE", true},   {std::nullopt, false},
      {"", false},     {" pipe", false}, {"pipe\n", false},
      {"true", false}, {"yes", false},   {"0", false},
      {"2", false},    {"pipes", false}, {"p\xC3\xAFpe", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kBridgeVar, c.value);
    EXPECT_EQ(gui_bridge_pipe_mode(), c.on) << (c.value ? *c.value : "<unset>");
  }
}

// The limit is on the number, not its digits: "00080" gives 80. Trimming covers Unicode spaces
// too, here U+00A0 before and U+3000 after the 80. The twenty nines exceed even 64 bits and must
// be refused, not wrapped.
TEST(GuiBridgeEnv, SizeVariablesAreTrimmedDecimalsUpTo65535) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"120", 120},
      {"  120 \t", 120},
      {"+120", 120},
      {"0", 0},
      {"65535", 65535},
      {"00080", 80},
      {"\xC2\xA0"
       "80\xE3\x80\x80",
       80},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"12 3", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xFF"
       "1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kBridgeColsVar, c.value);
    EXPECT_EQ(env_u16(kBridgeColsVar), c.want) << (c.value ? *c.value : "<unset>");
  }
}

// Characters are dropped before the cut to 64: 64 slashes and 70 b's give 64 b's, where cutting
// first would leave nothing. An id with no character left is absent, not empty.
TEST(GuiBridgeEnv, SessionIdKeepsAtMost64SafeCharacters) {
  const std::string hundred(100, 'a');
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> want;
  } cases[] = {
      {"abc def/ghi", "abcdefghi"},
      {hundred, std::string(64, 'a')},
      {"///", std::nullopt},
      {"\xC3\xA9-1", "-1"},
      {"A-z_09", "A-z_09"},
      {std::string(64, '/') + std::string(70, 'b'), std::string(64, 'b')},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"ab\xFF", std::nullopt},  // not valid UTF-8: absent as a whole
  };
  for (const auto& c : cases) {
    ScopedEnv env(kSessionIdVar, c.value);
    EXPECT_EQ(gui_session_id(), c.want) << (c.value ? *c.value : "<unset>");
  }
}

// IPv6 needs its brackets and IPv4 refuses them. The port is stricter than the size variables:
// "+80" and outer spaces are refused here.
TEST(GuiBridgeEnv, SocketAddressesAreNumericOnly) {
  const struct {
    const char* text;
    int family;  // 0: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:9000", AF_INET, 9000},
      {"0.0.0.0:0", AF_INET, 0},
      {"[::1]:65535", AF_INET6, 65535},
      {"[fe80::1]:80", AF_INET6, 80},
      {"localhost:9000", 0, 0},
      {"127.0.0.1", 0, 0},
      {"127.0.0.1:", 0, 0},
      {"127.0.0.1:65536", 0, 0},
      {"127.0.0.1:+80", 0, 0},
      {" 127.0.0.1:80", 0, 0},
      {"127.0.0.1:80 ", 0, 0},
      {"::1:80", 0, 0},
      {"[::1]80", 0, 0},
      {"[127.0.0.1]:80", 0, 0},
      {"1.2.3:80", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const auto a = parse_socket_address(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    // Stops the test on an absent address, because the checks below dereference it.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->storage.ss_family, c.family) << c.text;
    const auto port = c.family == AF_INET
                          ? reinterpret_cast<const sockaddr_in*>(&a->storage)->sin_port
                          : reinterpret_cast<const sockaddr_in6*>(&a->storage)->sin6_port;
    // The port is stored in network byte order; unconverted, 9000 would read as 10275 on a
    // little-endian machine.
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
}

TEST(GuiBridgeEnv, LinkEndpointNeedsAddressAndNonEmptyToken) {
  const char* addr = kStateAddrVar;
  const char* token = kStateTokenVar;
  {
    // Each block sets or clears both variables, so the surrounding environment cannot decide a
    // case.
    ScopedEnv a(addr, "127.0.0.1:9"), t(token, " tok ");
    const auto e = env_link_endpoint(addr, token);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->token, " tok ");  // used unchanged
  }
  {
    ScopedEnv a(addr, "127.0.0.1:9"), t(token, "");
    EXPECT_FALSE(env_link_endpoint(addr, token));
  }
  {
    ScopedEnv a(addr, "127.0.0.1:9"), t(token, std::nullopt);
    EXPECT_FALSE(env_link_endpoint(addr, token));
  }
  {
    ScopedEnv a(addr, "example.com:9"), t(token, "tok");
    EXPECT_FALSE(env_link_endpoint(addr, token));
  }
  {
    ScopedEnv a(addr, std::nullopt), t(token, "tok");
    EXPECT_FALSE(env_link_endpoint(addr, token));
  }
}

}  // namespace
}  // namespace velomink::gui_bridge
