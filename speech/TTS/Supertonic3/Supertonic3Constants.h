#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::Supertonic3Constants {

inline constexpr std::int64_t sampleRate = 44100;      // Hz
inline constexpr std::int64_t baseChunkSize = 512;     // samples per latent frame before compression
inline constexpr std::int64_t chunkCompressFactor = 6; // latent frames folded into one latent step
inline constexpr std::int64_t latentDim = 24;          // latent channels per folded frame
inline constexpr std::int64_t ttlStyleTokens = 50;     // style_ttl is 1 x 50 x 256
inline constexpr std::int64_t ttlStyleDim = 256;
inline constexpr std::int64_t dpStyleTokens = 8; // style_dp is 1 x 8 x 16
inline constexpr std::int64_t dpStyleDim = 16;
inline constexpr std::int64_t textEmbDim = 256;
inline constexpr std::int64_t textTFixed = 128; // text positions per model call
inline constexpr std::int64_t defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;  // seconds
inline constexpr std::int64_t maxChunkLengthLatin = 70; // characters
inline constexpr std::int64_t maxChunkLengthCJK = 57;   // characters

// The 32 accepted language codes, in the order the unsupported-language message lists them.
const std::vector<std::string>& availableLanguages();
// Korean and Japanese: chunked against the shorter limit.
const std::set<std::string>& cjkLanguages();

bool isAvailableLanguage(std::string_view code);

} // namespace kelvane::Supertonic3Constants
