/*
 * Holds the token bucket sizes and the chunk limit derived from them, each built on first use.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

#include <algorithm>

namespace kelvane::StyleTTS2Constants {

const std::vector<int>& bucketTokenSizes() {
    static const std::vector<int> sizes{64, 128, 256};
    return sizes;
}

// With an empty list this would be max(0 - 1, 63) = 63.
int maxPhonemeChunkChars() {
    static const int chars = [] {
        const auto& sizes = bucketTokenSizes();
        const int largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
        return std::max(largest - 1, 63);
    }();
    return chars;
}

} // namespace kelvane::StyleTTS2Constants
