#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

class LuxTtsModelStore;

struct LuxTtsSynthesisResult {
    std::vector<float> samples;       // mono, in [-1, 1]
    int sampleRate = 48000;           // Hz
    std::int64_t promptFrames = 0;    // P: mel frames of the trimmed prompt
    std::int64_t generatedFrames = 0; // D: frames generated for the text
    std::int64_t featuresLength = 0;  // E = P + D
};

// The LuxTTS pipeline: length estimate, text encoder, four flow-matching steps through the
// decoder conditioned on the prompt's mel, and a fixed-shape vocoder (282 or 555 frames)
// giving 512 samples per frame at 48 kHz.
//
// Models:
//   TextEncoder  in  "tokens" int32 [1, 256], "padding_mask" float32 [1, 256]
//                out "token_embeds" float32 [..., ≥ B + 1, ≥ 100]
//   FmDecoder    in  "t" float32 [1], "x", "text_condition", "speech_condition" float32
//                    [1, 1024, 100], "guidance_scale" float32 [1], "padding_mask" float32
//                    [1, 1024]
//                out "v" float32 [..., ≥ E, ≥ 100]
//   Vocoder<H>   in  "mel" float32 [1, 100, H]   out "audio" float32 [..., L]
//
// Keeps no state between calls; concurrent calls share only the store.
class LuxTtsSynthesizer {
public:
    LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store);

    // Throws LuxTtsError.
    LuxTtsSynthesisResult synthesize(const std::vector<std::int64_t>& promptTokenIds, const std::vector<std::int64_t>& textTokenIds,
                                     std::vector<float> promptAudio24k, float speed, std::uint64_t seed) const;

    // E × 100 normal values from SplitMix64 through Box-Muller (cosine branch), in doubles
    // stored as floats; seed 0 stands for 0xDEADBEEFCAFEBABE.
    static std::vector<float> seededNoise(std::uint64_t seed, std::size_t count);

    // Copies rowCount rows of rowLength floats from a model output, checking its layout
    // first. Throws LuxTtsError::inferenceFailed with `stage` for any other layout.
    static void copyRows(const tolvek::ml::MLMultiArray& from, std::vector<float>& into, std::int64_t rowCount, std::int64_t rowLength,
                         const std::string& stage);

    const AppLogger& logger() const { return logger_; }

private:
    AppLogger logger_;
    std::shared_ptr<LuxTtsModelStore> store_;
};

} // namespace kelvane
