#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace kelvane {

// One voice: 510 rows of 256 values, row after row. Within a row the first 128 values are
// the timbre vector and the last 128 the prosody style vector; longer utterances use later
// rows. Immutable once built.
class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;
    static constexpr std::size_t byteCount = elementCount * sizeof(float);

    struct Style {
        std::vector<float> styleS;      // prosody style, 128 values
        std::vector<float> styleTimbre; // timbre, 128 values
    };

    // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly 130560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Reads "<voice>.bin": 130560 little-endian 32-bit floats without a header. Throws
    // voicePackMissing for no file and invalidVoicePack for a wrong size; read errors pass.
    static KokoroAneVoicePack load(const std::filesystem::path& file);

    // The style vectors for an utterance of `tokenCount` characters: row
    // clamp(tokenCount - 1, 0, 509).
    Style slice(long long tokenCount) const;

    const std::vector<float>& storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

} // namespace kelvane
