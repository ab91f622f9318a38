#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/NeuTts/NeuTtsModels.h"
#include "speech/TTS/NeuTts/NeuTtsSynthesizer.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The entry point of the NeuTTS engine: loads the models once (downloading them into the
// TTS model cache when missing) and speaks one text per call with a speaker preset and an
// emotion. Calls may overlap: they share the loaded models, and each synthesis keeps its
// own decode state and generator. The models are never released before the manager goes.
class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples; // mono
        int sampleRate = 24000;
    };

    NeuTtsManager() = default;

    static const AppLogger& logger();

    // Loads the models unless they are loaded already (then returns at once). Throws
    // NeuTtsModels::load's errors, leaving the manager without models.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Loads the models first when needed. Throws the load's errors and the synthesizer's
    // (PromptError, SynthesisError, file, JSON and model runtime errors); the models stay.
    Audio synthesize(const std::string& text, const std::string& speaker, const std::string& emotion, float temperature, int topK,
                     std::uint64_t seed);

    bool hasModels() const;

    // The timing line of a synthesis: durations and counts, never the text.
    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    std::optional<NeuTtsModels> loadedModels() const;

    mutable std::mutex mutex_; // guards models_ only; never held across a load or a synthesis
    std::optional<NeuTtsModels> models_;
};

} // namespace kelvane
