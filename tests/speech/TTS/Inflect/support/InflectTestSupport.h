/*
 * Turns a thrown InflectError into a pair of kind and text, sets up a temporary models root with a
 * store on it, and recomputes the latent by plain loops so that tests have values to compare with.
 * referenceLatent takes its noise from one stream made by referenceNormals, so the order of the
 * draws is part of the expected result. Means and log scales are read as one row of 512 positions
 * per channel, the layout the fixture encoder writes.
 */
#pragma once

#include "InflectFixtures.h"
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"
#include "speech/TTS/Inflect/InflectError.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::testing {

// The kind and text of the InflectError a call throws.
inline std::pair<InflectError::Kind, std::string> inflectFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const InflectError& error) {
        return {error.kind(), error.what()};
    } catch (const std::exception& error) {
        // ADD_FAILURE does not leave the function, so a pair is still returned, but the test has
        // failed even if the caller expects this kind.
        ADD_FAILURE() << "another error: " << error.what();
        return {InflectError::Kind::notInitialized, error.what()};
    }
    ADD_FAILURE() << "nothing thrown";
    return {InflectError::Kind::notInitialized, ""};
}

// A models root holding one variant's fixture folder, and a store over it with the encoder
// loaded.
struct InflectFixtureRoot {
    // Both members are initialised before the body runs, so folder() can already use them.
    InflectFixtureRoot(InflectVariant variant, const InflectFixtureOptions& options = {}) : variant(variant) {
        writeInflectFolder(folder(), variant, options);
    }
    std::filesystem::path root() const { return std::filesystem::path(scratch.path()) / "models"; }
    std::filesystem::path folder() const { return root() / "inflect-v2-coreml" / variant.rawValue(); }
    std::shared_ptr<InflectModelStore> loadedStore() const {
        auto store = std::make_shared<InflectModelStore>(variant, root(), tolvek::ml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    }

    tolvek::testing::TempDir scratch;
    InflectVariant variant;
};

// The prior latent written out plainly: all normal values drawn first (SplitMix64, two
// uniforms per Box-Muller pair, cosine then sine), then laid out frame by frame.
inline std::vector<float> referenceNormals(std::uint64_t seed, std::size_t count) {
    // Seed 0 starts from the increment constant, so it gives the same numbers as that constant
    // passed as the seed.
    std::uint64_t state = seed == 0 ? 0x9E3779B97F4A7C15ULL : seed;
    const auto uniform = [&state] {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The shift leaves 24 bits, so the quotient runs from 1/16777216 to 1 and is exact in a
        // float. Without the + 1 a zero could reach std::log and make the radius infinite.
        return static_cast<float>((z >> 40) + 1) / 16777216.0f;
    };
    std::vector<float> normals;
    // Values come in pairs: a count of 3 makes 4, and the resize drops the last sine.
    while (normals.size() < count) {
        const float u1 = uniform();
        const float u2 = uniform();
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float angle = u2 * 6.283185f;
        normals.push_back(r * std::cos(angle));
        normals.push_back(r * std::sin(angle));
    }
    normals.resize(count);
    return normals;
}

inline std::vector<float> referenceLatent(const std::vector<std::int64_t>& durations, const std::vector<float>& means,
                                          const std::vector<float>& logScales, std::size_t channels, std::size_t frames,
                                          float noiseScale, std::uint64_t seed) {
    // `frames` must be at least this sum, or the writes below run into the next channel's row.
    // Columns from `total` on stay 0.
    std::size_t total = 0;
    for (const auto d : durations) total += static_cast<std::size_t>(d);
    const auto normals = referenceNormals(seed, total * channels);
    std::vector<float> latent(channels * frames, 0.0f);
    std::size_t frame = 0, next = 0;
    for (std::size_t i = 0; i < durations.size(); ++i)
        for (std::int64_t k = 0; k < durations[i]; ++k, ++frame)
            for (std::size_t c = 0; c < channels; ++c) {
                // Channels are the innermost loop, so with 192 of them channel 0 of frame 1 takes
                // normals[192]. With durations {2, 1}, frames 0 and 1 use id 0 and frame 2 uses id
                // 1.
                const float e = normals[next++];
                const float deviation = std::exp(logScales[c * 512 + i]);
                latent[c * frames + frame] = means[c * 512 + i] + noiseScale * (e * deviation);
            }
    return latent;
}

} // namespace kelvane::testing
