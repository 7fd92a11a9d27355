#pragma once
// The project's .velomink directory holds the session log, the pairing session file (with
// the private key) and the QR images (with the pairing token): it is made private to the user.

#include <filesystem>

#include "base/error.hpp"

namespace velomink::relay {

inline constexpr const char* kVelominkDirName = ".velomink";
inline constexpr unsigned kVelominkDirMode = 0700;

// Creates <dir>'s missing ancestors with default permissions and <dir> itself, when missing,
// with mode 0700 (an existing directory is left as it is). Error: "failed to create <dir>"
// with the system's error as cause.
base::Status create_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` (created or truncated, never through a symbolic link, `mode` for a
// new file). Error: the system's message.
base::Status write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode);

}  // namespace velomink::relay
