#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// The acoustic configuration of a Supertonic-3 installation ("tts.json"):
//   {"ae": {"sample_rate": 44100, "base_chunk_size": 512},
//    "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}}
// Every one of the six keys is required; other keys are ignored.
struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = 44100;  // Hz
        std::int64_t baseChunkSize = 512; // audio samples per base chunk
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = 6; // base chunks folded into one latent step
        std::int64_t latentDim = 24;          // latent channels per base chunk
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }

    // Throws std::runtime_error with the decoder's reason (malformed text, missing key,
    // wrong type).
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3Config&) const = default;
};

} // namespace kelvane
