/*
 * Converts between audio durations, samples and encoder frames: 1281 samples round up to 2 frames,
 * and 16000 Hz needs 4800 samples.
 */
#include "speech/Shared/ASRConstants.h"

#include <cmath>

namespace kelvane::ASRConstants {

int calculateEncoderFrames(int samples) {
    return static_cast<int>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

int minimumRequiredSamples(int rate) { return static_cast<int>(static_cast<double>(rate) * minimumAudioDurationSeconds); }

} // namespace kelvane::ASRConstants
