#pragma once

#include "speech/Diarizer/Core/DiarizationResult.h"

#include <span>
#include <vector>

namespace kelvane {

// The online diarizer's checks of caller input; neither ever fails.
struct AudioValidation {
    // Duration counts samples at 16 kHz whatever their real rate. Issues, in this order:
    // "Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent".
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // False for an empty or non-finite embedding; otherwise whether its norm exceeds 0.1.
    bool validateEmbedding(const std::vector<float>& embedding) const;

    // Root mean square of the samples; 0 for none.
    static float calculateRMSEnergy(std::span<const float> samples);
};

} // namespace kelvane
