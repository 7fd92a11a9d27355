#pragma once
// Shared by the pairing tests: a fixed pairing material and standard output captured to a file.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cli/test_support.hpp"
#include "relay/pairing/material.hpp"

namespace velomink::relay::pairing::testing {

inline PairingMaterial sample_material(std::string relay = "https://relay.example.com:8443/v1") {
  PairingMaterial m;
  m.relay = std::move(relay);
  m.room_id = "Ab-_0123456789xZ";
  for (std::size_t i = 0; i < m.pairing_token.size(); ++i)
    m.pairing_token[i] = static_cast<std::uint8_t>(0xF0 + i);
  for (std::size_t i = 0; i < m.cli_public_key.size(); ++i)
    m.cli_public_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  m.kind = "codex";
  return m;
}

// Runs `body` with file descriptor `fd` (1 or 2) sent to a file and returns what it wrote.
inline std::string capture_fd(int fd, const std::function<void()>& body) {
  cli::testing::TempDir dir;
  const auto file = dir / "captured";
  const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = ::dup(fd);
  ::dup2(sink, fd);
  ::close(sink);
  body();
  ::dup2(saved, fd);
  ::close(saved);
  return cli::testing::read_file(file);
}

}  // namespace velomink::relay::pairing::testing
