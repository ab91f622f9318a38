/*
 * Stateless checks on raw samples and on embeddings. Audio problems are gathered as messages and
 * validity means having none, while an embedding gets a plain yes or no.
 */
#include "speech/Diarizer/Segmentation/AudioValidation.h"

#include <cmath>

namespace kelvane {

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    // Squares are summed in double to limit the rounding loss over many samples.
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    // The checks do not stop at the first problem, so empty input collects all three messages: 0
    // s, no samples and an energy of 0.
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    if (calculateRMSEnergy(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
    if (embedding.empty()) return false;
    double sum = 0.0;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sum += static_cast<double>(v) * v;
    }
    // Compared in single precision, so [0.1] itself is not above the limit.
    return static_cast<float>(std::sqrt(sum)) > 0.1f;
}

} // namespace kelvane
