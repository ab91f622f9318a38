/*
 * Loads a voice file into a checked table of floats and cuts the two style vectors for an
 * utterance out of it. Loading ends in the constructor, so its size check covers a file as well as
 * a vector passed in directly, and slicing relies on that check for its index arithmetic. A slice
 * holds copies, so it stays valid after the pack is gone.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"

#include "platform/io/FileInput.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace kelvane {

namespace {
constexpr int packRows = KokoroAneConstants::voicePackRows;
constexpr int cols = KokoroAneConstants::voicePackCols;
constexpr int half = KokoroAneConstants::styleDim;
// Ties the row and column constants to the sizes written out in the header; if they drifted apart,
// slice could index past the table.
static_assert(static_cast<std::size_t>(packRows) * cols == KokoroAneVoicePack::elementCount);
static_assert(2 * half == cols);

KokoroAneError wrongElementCount(std::uint64_t count) {
    return KokoroAneError::invalidVoicePack("expected " + std::to_string(KokoroAneVoicePack::elementCount) + " fp32 elements, got " +
                                            std::to_string(count));
}
} // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) throw wrongElementCount(storage_.size());
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    // Tested first so that a missing file is reported as a missing voice rather than as a read
    // error.
    if (!std::filesystem::exists(file)) throw KokoroAneError::voicePackMissing(file);
    // The size is checked before anything is read: a pack has one size, and a huge file in a
    // model folder must not be read and copied before it is refused.
    const std::string bytes = tolvek::io::readFileOfCheckedSize(file, [](std::uint64_t size) {
        if (size % sizeof(float) != 0)
            throw KokoroAneError::invalidVoicePack("file size " + std::to_string(size) + " is not a multiple of sizeof(Float)=4");
        if (size != byteCount) throw wrongElementCount(size / sizeof(float));
    });
    std::vector<float> values(bytes.size() / sizeof(float)); // fewer than a pack holds when the file shrank
    if constexpr (std::endian::native == std::endian::little) {
        if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint32_t word = 0;
            // The lowest byte comes first in the file, so the word is built from byte 3 down to
            // byte 0.
            for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
            values[i] = std::bit_cast<float>(word);
        }
    }
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack::Style KokoroAneVoicePack::slice(long long tokenCount) const {
    // A count of 12 gives row 11, which starts at value 2816 with the timbre half and has the
    // prosody half from 2944. A count of 0 gives row 0, and 600 gives row 509.
    const long long row = std::clamp(tokenCount - 1, 0LL, static_cast<long long>(packRows - 1));
    const auto begin = storage_.begin() + static_cast<std::ptrdiff_t>(row * cols);
    Style style;
    style.styleTimbre.assign(begin, begin + half);
    style.styleS.assign(begin + half, begin + cols);
    return style;
}

} // namespace kelvane
