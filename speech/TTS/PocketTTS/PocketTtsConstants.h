#pragma once

#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The fixed numbers of the PocketTTS model family.
namespace PocketTtsConstants {
inline constexpr std::int64_t audioSampleRate = 24000;    // Hz, mono
inline constexpr std::int64_t samplesPerFrame = 1920;     // samples per Mimi step (80 ms)
inline constexpr std::int64_t latentDim = 32;             // values per latent (one frame)
inline constexpr std::int64_t transformerDim = 1024;      // width of the flow LM hidden state
inline constexpr std::int64_t vocabSize = 4001;           // SentencePiece vocabulary
inline constexpr std::int64_t embeddingDim = 1024;        // text embedding / voice-prompt row
inline constexpr std::int64_t rowWidth = embeddingDim;    // one attention-cache position: 16 heads x 64
inline constexpr std::int64_t numLsdSteps = 8;            // flow steps inside the fused decoder
inline constexpr std::int64_t condPrefillMaxTokens = 256; // rows per batched conditioning call
inline constexpr float temperature = 0.7f;                // variance of the flow noise
inline constexpr float eosThreshold = -4.0f;              // end of speech when the logit is above
inline constexpr std::int64_t shortTextPadFrames = 3;     // frames after the end of a short text
inline constexpr std::int64_t longTextExtraFrames = 1;    // frames after the end of any other text
inline constexpr std::int64_t extraFramesAfterDetection = 2;
inline constexpr std::int64_t shortTextWordThreshold = 5; // fewer words than this: a short text
inline constexpr std::int64_t maxTokensPerChunk = 50;     // default token budget of one chunk
inline constexpr std::int64_t kvCacheMaxLen = 512;        // positions of every key/value cache
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::int64_t voicePromptLength = 125; // rows of a full voice prompt
inline constexpr std::string_view defaultModelsSubdirectory = "Models";
} // namespace PocketTtsConstants

// The installable language packs. The raw value is the pack's folder in the repository.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

namespace PocketTtsLanguages {
// Every pack, in declaration order.
inline constexpr std::array<PocketTtsLanguage, 10> allCases{
    PocketTtsLanguage::english, PocketTtsLanguage::french24L,  PocketTtsLanguage::german,     PocketTtsLanguage::german24L,
    PocketTtsLanguage::italian, PocketTtsLanguage::italian24L, PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L,
    PocketTtsLanguage::spanish, PocketTtsLanguage::spanish24L};
} // namespace PocketTtsLanguages

// "english", "french_24l", ...
std::string rawValue(PocketTtsLanguage language);
// Exactly one of the ten raw values (letter case included); nothing for any other text.
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view rawValue);
// "v2.1/" followed by the raw value: the pack's path inside the repository.
std::string repoSubdirectory(PocketTtsLanguage language);
// Layers of the pack's flow LM: 6 or 24.
int transformerLayers(PocketTtsLanguage language);

} // namespace kelvane
