#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The fixed values of the NeuTTS engine: audio format, model windows and sampling defaults.
namespace kelvane::NeuTtsConstants {

inline constexpr int sampleRate = 24000;   // Hz of the decoded audio
inline constexpr int hopLength = 480;      // samples per codec code (50 codes per second)
inline constexpr int codebookSize = 65536; // codec codes 0...65535
inline constexpr int prefillLength = 768;  // tokens: longest prompt, fixed prefill input length
inline constexpr int maxContext = 2048;    // positions of the decode model's context
inline constexpr int maxCodecCodes = 2000; // codes the codec takes in one call (40 s)
inline constexpr float temperature = 1.0f; // default sampling temperature
inline constexpr int topK = 50;            // default number of sampling candidates
inline constexpr int minNewTokens = 50;    // tokens drawn before the end token may be
inline constexpr int layerCount = 28;      // language-model layers, one key and one value cache each
inline constexpr int kvHeads = 4;          // key/value heads per layer
inline constexpr int headDim = 128;        // values per head and position
// Values of one layer's cache: heads x context positions x head size.
inline constexpr std::int64_t layerCacheValues = std::int64_t{kvHeads} * maxContext * headDim;

// The speaker presets, in their fixed order; each has "samples/<name>.json" in the model
// repository.
const std::vector<std::string>& speakers();
// "angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised".
const std::vector<std::string>& emotions();
const std::string& defaultSpeaker(); // the first preset
const std::string& defaultEmotion(); // "neutral"

} // namespace kelvane::NeuTtsConstants
