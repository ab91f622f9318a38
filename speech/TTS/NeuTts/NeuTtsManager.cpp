/*
 * Serves each request from a snapshot of the loaded models. synthesize copies that snapshot, loads
 * first when there is none, hands the models to a synthesizer made for this one call, and logs the
 * timing before passing the samples on.
 */
#include "speech/TTS/NeuTts/NeuTtsManager.h"

#include "speech/TTS/NeuTts/NeuTtsConstants.h"

#include <algorithm>
#include <cstdio>

namespace kelvane {

const AppLogger& NeuTtsManager::logger() {
    static const AppLogger logger("NeuTtsManager");
    return logger;
}

std::optional<NeuTtsModels> NeuTtsManager::loadedModels() const {
    std::lock_guard lock(mutex_);
    // Copies the optional and its shared pointers under the lock, so a caller's models stay alive
    // even if an overlapping initialize replaces models_.
    return models_;
}

bool NeuTtsManager::hasModels() const { return loadedModels().has_value(); }

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (hasModels()) return;
    // Runs outside the lock, and models_ is assigned only after it returns, so a throw here
    // changes nothing.
    NeuTtsModels models = NeuTtsModels::load(std::nullopt, progressHandler);
    {
        // Two loads that overlapped: the one finishing last is kept.
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().info("NeuTTS-2E models ready");
}

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                                               float temperature, int topK, std::uint64_t seed) {
    auto models = loadedModels();
    if (!models) {
        initialize();
        models = loadedModels();
    }
    const NeuTtsSynthesizer synthesizer(*models);
    NeuTtsSynthesizer::Result result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
    // Must come before the samples are moved out below, because the line is worked out from their
    // count.
    logger().info(timingLine(result));
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    const double seconds = static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate;
    // The floor of 1 avoids dividing by zero when no token was generated. For example, 1.5 s over
    // 100 tokens gives 15.0 ms per token.
    const double perToken = result.decodeSeconds * 1000.0 / std::max(result.generatedTokenCount, 1);
    char line[256];
    std::snprintf(line, sizeof line, "Synthesized %.2fs (%d codes): prefill %lldms, decode %.1fms/token, codec %lldms", seconds,
                  result.codeCount, static_cast<long long>(result.prefillSeconds * 1000.0), perToken,
                  static_cast<long long>(result.codecSeconds * 1000.0));
    return line;
}

} // namespace kelvane
