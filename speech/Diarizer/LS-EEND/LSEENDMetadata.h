#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// The model's own description, read from the JSON string under "config" in its
// creator-defined metadata. Keys may be snake_case (chunk_size) or written like the fields.
//
// The values come from a downloaded file and size every array of a stream, so `decode`
// refuses any field below 1 and any geometry whose arrays would not fit 64 bits or would
// exceed `kMaxArrayBytes`.
struct LSEENDMetadata {
    // Largest array (state, block input or output) a model may ask for.
    static constexpr std::int64_t kMaxArrayBytes = std::int64_t{256} << 20; // bytes

    std::int64_t chunkSize = 0;     // output frames per step
    float frameDurationSeconds = 0; // seconds per output frame
    std::int64_t maxSpeakers = 0;   // speaker columns of "probs"
    std::int64_t sampleRate = 0;    // Hz
    std::int64_t maxNspks = 0;      // speaker slots of the decoder state
    std::int64_t hopLength = 0;     // samples
    std::int64_t winLength = 0;     // samples
    std::int64_t nMels = 0;         // mel bands per frame
    std::int64_t contextSize = 0;   // mel frames of context around a block
    std::int64_t subsampling = 0;   // mel frames per output frame
    std::int64_t convDelay = 0;     // output frames of look-ahead
    std::int64_t nUnits = 0;        // model width
    std::int64_t nHeads = 0;        // attention heads
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // (chunkSize − 1) × subsampling + 2 × contextSize + 1
    std::int64_t melFrames() const;
    // The smallest power of two ≥ winLength (1 for winLength 1).
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nUnits / nHeads; }

    // Parses and checks the "config" JSON. Throws LSEENDError::initializationFailed naming
    // the missing, mistyped or out-of-range field.
    static LSEENDMetadata decode(const std::string& json);
    // All sixteen fields under their field names.
    std::string encode() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

} // namespace kelvane
