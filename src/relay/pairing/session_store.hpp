#pragma once
// The files a pairing leaves in the project's .velomink directory: one session file per kind
// (session_KIND.json, holding the private key: mode 0600, written atomically), the QR images
// (pairing/KIND-ROOM.png and pairing/latest-KIND.png, expiring after a day) and the
// ".velomink/" line of the project's .gitignore.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/i18n.hpp"
#include "crypto/crypto.hpp"
#include "relay/pairing/material.hpp"

namespace velomink::relay::pairing_store {

using pairing::PairingMaterial;
using pairing::PairingToken;

inline constexpr std::uint64_t kPairingQrPngLifetimeSeconds = 86'400;
// A larger session file is refused unread, as a file that cannot be read.
inline constexpr std::size_t kSessionFileMaxBytes = std::size_t{1} << 20;

struct StoredPairingSession {
  std::uint8_t version = 1;
  std::uint64_t created_at_unix = 0;
  std::string relay;
  std::string room;
  std::string kind;
  crypto::Bytes32 cli_private_key{};
  crypto::Bytes32 cli_public_key{};
  PairingToken token{};

  // Relay, room, token, kind and public key; the private key stays behind.
  [[nodiscard]] PairingMaterial material() const;
  bool operator==(const StoredPairingSession&) const = default;
};

// P/.velomink/session_KIND.json
std::filesystem::path session_file_path(const std::filesystem::path& project,
                                        std::string_view kind);
// The ten-line text save_session writes.
std::string session_file_text(const StoredPairingSession& session);
// The field scanner behind load_session; errors come without the path's context.
base::Result<std::optional<StoredPairingSession>> parse_session_text(std::string_view text);

// Atomic (temporary file, exclusive and not through a symbolic link, mode 0600 from the
// start, fsync, rename).
base::Status save_session(const std::filesystem::path& path, const StoredPairingSession& session);
// Nothing when the file is missing or has no readable version or created_at_unix. Nothing
// also, with a warning given to `warn` (the session log's WARN by default), when it is not a
// private file of this user: a regular file, not a symbolic link, owned by the user, with no
// group or other permission bits. A file over kSessionFileMaxBytes fails as unreadable.
base::Result<std::optional<StoredPairingSession>> load_session(const std::filesystem::path& path);
base::Result<std::optional<StoredPairingSession>> load_session(
    const std::filesystem::path& path, const std::function<void(std::string_view)>& warn);

// Adds ".velomink/" to P/.gitignore unless a trimmed line already equals it.
base::Status ensure_gitignore(const std::filesystem::path& project);

// P/.velomink/pairing/KIND-ROOM.png and P/.velomink/pairing/latest-KIND.png
std::filesystem::path pairing_qr_png_path(const std::filesystem::path& project,
                                          const PairingMaterial& material);
std::filesystem::path latest_pairing_qr_png_path(const std::filesystem::path& project,
                                                 std::string_view kind);

// Removes expired images, writes the room image and copies it over the latest one; returns
// the room image's path. `now_unix` defaults to the system clock (0 before 1970).
base::Result<std::filesystem::path> write_pairing_qr_pngs(const std::filesystem::path& project,
                                                          const PairingMaterial& material);
base::Result<std::filesystem::path> write_pairing_qr_pngs(const std::filesystem::path& project,
                                                          const PairingMaterial& material,
                                                          std::uint64_t now_unix);
// Removes every *.png in P/.velomink/pairing modified 86,400 seconds or more before now.
base::Status cleanup_expired_pairing_qr_pngs(const std::filesystem::path& project,
                                             std::uint64_t now_unix);

// The pairing run's store step: the session file from material, keys and the current time,
// then the .gitignore line (whose failure is ignored). Returns the session file's error.
base::Status store_pairing_material_for_run(const std::filesystem::path& project,
                                            const std::filesystem::path& session_file,
                                            const PairingMaterial& material,
                                            const crypto::KeyPair& key_pair);

}  // namespace velomink::relay::pairing_store

namespace velomink::relay::pairing {

// Writes the images and reports on standard error ("QR PNG:" and the path, or one warning
// line "failed to write pairing QR PNG: ..."). Never fails: the room image's path, or nothing
// when the images could not be written.
std::optional<std::filesystem::path> emit_pairing_png(const std::filesystem::path& project,
                                                      const PairingMaterial& material,
                                                      cli::i18n::CliLanguage lang);
// What emit_pairing_png writes to standard error for `result`.
std::string pairing_png_report(const base::Result<std::filesystem::path>& result,
                               cli::i18n::CliLanguage lang);

}  // namespace velomink::relay::pairing
