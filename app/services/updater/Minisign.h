#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek::app::Minisign {

// An Ed25519 public key as minisign writes it.
struct PublicKey {
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 32> key{};
};

// `text`: the base64 text of a minisign public-key file (its comment line and key line),
// or the key file itself. Throws std::runtime_error when it holds no Ed25519 key.
PublicKey parsePublicKey(std::string_view text);

// Checks a minisign signature file (its text, or the base64 text of it) over `data`:
// the key id, the Ed25519 signature of the data (or of its BLAKE2b-512 hash, the "ED"
// form) and the signature over the trusted comment. Answers the trusted comment (what the
// signer vouches for besides the data). Throws std::runtime_error saying what does not hold.
std::string verify(const PublicKey& key, std::string_view data, std::string_view signature);

} // namespace tolvek::app::Minisign
