/*
 * Looks up the figures of each latency variant in one fixed table and derives the two durations
 * from them, so they follow any change to a row.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"

#include <cmath>

namespace kelvane {

namespace {

struct Geometry {
    int chunkSamples, shiftSamples, melFrames, validOutputLen, preCacheSize;
    const char* subdirectory;
};

// The enum value is the row index, so rows must stay in the order of Case.
const Geometry& geometry(StreamingChunkSize::Case value) {
    static const Geometry table[] = {
        {2560, 1280, 17, 2, 16, "160ms"},
        {10080, 5120, 64, 4, 9, "320ms"},
        {20480, 20480, 129, 16, 16, "1280ms"},
    };
    return table[value];
}

} // namespace

int StreamingChunkSize::chunkSamples() const { return geometry(value_).chunkSamples; }
int StreamingChunkSize::shiftSamples() const { return geometry(value_).shiftSamples; }
int StreamingChunkSize::melFrames() const { return geometry(value_).melFrames; }
// At 16 samples per millisecond, 10080 samples give 630.
int StreamingChunkSize::durationMs() const { return chunkSamples() / 16; }
int StreamingChunkSize::validOutputLen() const { return geometry(value_).validOutputLen; }
int StreamingChunkSize::preCacheSize() const { return geometry(value_).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return geometry(value_).subdirectory; }

// Shift time shared among the decoded frames: 5120 samples over 4 frames give 80, 1280 over 2 give
// 40.
int StreamingChunkSize::frameDurationMs() const {
    return static_cast<int>(std::lround(shiftSamples() * 1000.0 / (validOutputLen() * 16000.0)));
}

} // namespace kelvane
