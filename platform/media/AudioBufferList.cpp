/*
 * Derives a stream format's sample width and flag bits from its sample type and interleaving.
 */
#include "platform/media/AudioBufferList.h"

namespace tolvek::media {

namespace {
constexpr std::uint32_t isFloat = 1;
constexpr std::uint32_t isSignedInteger = 4;
constexpr std::uint32_t isPacked = 8;
constexpr std::uint32_t isNonInterleaved = 32;
} // namespace

unsigned StreamFormat::bitsPerChannel() const {
    switch (sampleFormat) {
    case SampleFormat::float32: return 32;
    case SampleFormat::int16: return 16;
    case SampleFormat::int32: return 32;
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

// Interleaved int16 gives 8 + 4 = 12; non-interleaved float32 gives 8 + 1 + 32 = 41.
std::uint32_t StreamFormat::formatFlags() const {
    std::uint32_t flags = isPacked | (sampleFormat == SampleFormat::float32 ? isFloat : isSignedInteger);
    if (!interleaved) flags |= isNonInterleaved;
    return flags;
}

} // namespace tolvek::media
