#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 hash: feed any number of pieces, then finalise once. Throws
// std::runtime_error when the crypto library fails (which only an allocation failure
// should cause).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // The digest of everything fed so far; the hash cannot be fed again afterwards.
    Sha256Digest finalize();

    // The digest of one piece of bytes.
    static Sha256Digest hash(std::string_view bytes);

private:
    struct State;
    State* state_;
    bool finalized_ = false;
};

// Lower-case hexadecimal, two digits a byte.
std::string toHex(const Sha256Digest& digest);

} // namespace tolvek::crypto
