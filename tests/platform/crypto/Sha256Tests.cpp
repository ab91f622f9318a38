/*
 * Checks SHA-256 hashing against published digests, then piecewise updates against the one-call
 * hash, and last that a finalized object refuses further use.
 */
#include "platform/crypto/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace tolvek::crypto {
namespace {

struct KnownDigest {
    std::string input;
    const char* hex;
};

TEST(Sha256, MatchesPublishedDigests) {
    const KnownDigest cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Reports the input's size on failure, since one input is a million bytes long.
    for (const auto& c : cases) EXPECT_EQ(toHex(Sha256::hash(c.input)), c.hex) << c.input.size() << " bytes";
}

TEST(Sha256, PiecesHashLikeTheWhole) {
    std::string data;
    // The i / 256 term shifts the pattern every 256 bytes; i * 7 alone would repeat.
    for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
    Sha256 pieces;
    // Uneven pieces, empty ones included, across the 64-byte block boundaries.
    const std::size_t sizes[] = {0, 1, 63, 64, 65, 1000, 4096};
    // An empty piece leaves `at` in place but still advances `i`, so the loop moves on. Pieces of
    // 1 and 63 fill a block exactly, 64 is a whole block, and 65 leaves one byte over.
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
        std::size_t step = std::min(sizes[i % std::size(sizes)], data.size() - at);
        pieces.update(data.data() + at, step);
        at += step;
    }
    EXPECT_EQ(pieces.finalize(), Sha256::hash(data));
}

TEST(Sha256, RefusesUseAfterFinalize) {
    Sha256 hash;
    hash.update("x");
    hash.finalize();
    EXPECT_THROW(hash.update("y"), std::logic_error);
    EXPECT_THROW(hash.finalize(), std::logic_error);
}

} // namespace
} // namespace tolvek::crypto
