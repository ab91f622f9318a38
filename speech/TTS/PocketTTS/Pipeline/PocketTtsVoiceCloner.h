#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelvane {

// Turns a short recording into a PocketTTS voice: 24 kHz mono audio through the Mimi encoder,
// its conditioning rows optionally re-projected into the flow LM's space, and raw voice files.
// Stateless and synchronous.
namespace PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t frameSize = 1920;
inline constexpr std::int64_t encoderInputSamples = 240000;
inline constexpr std::int64_t maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

// Two 1024 × 32 row-major matrices: encoder row → latent, and (transposed) latent → prompt row.
struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;
    std::vector<float> targetProj;
};

std::vector<float> loadAudio(const std::filesystem::path& url);
PocketTtsVoiceData cloneVoice(const std::filesystem::path& url, const tolvek::ml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const tolvek::ml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);

// The prompt rows as raw little-endian float32, replacing the file atomically (mode 0600).
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
PocketTtsVoiceData loadVoice(const std::filesystem::path& url);

// The first frames × embDim values of batch 0, honouring strides; float16 is widened.
std::vector<float> extractConditioning(const tolvek::ml::MLMultiArray& conditioning, std::int64_t frames, std::int64_t embDim);
// Throws PocketTTSError::processingFailed unless the rows are frames × 1024 and both
// matrices hold 32768 values.
std::vector<float> reproject(const std::vector<float>& conditioning, std::int64_t frames, const SpeakerProjection& projection);

} // namespace PocketTtsVoiceCloner

} // namespace kelvane
