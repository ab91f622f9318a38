/*
 * Diarizes a recording in overlapping windows. Samples are brought to the model's rate and turned
 * into one mel spectrogram; each window's output has its speaker columns matched to the
 * probabilities gathered so far and is blended into them, and the full matrix becomes a timeline.
 * Models must be installed through initialize before processComplete, which throws otherwise.
 */
#include "speech/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.h"

#include "speech/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "speech/Shared/AudioConverter.h"

#include <algorithm>

namespace kelvane {

// The default timeline takes its frame duration from the model geometry: 8 × 160 / 16000 = 0.08 s.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(const OfflineSortformerConfig& config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config), timelineConfig_(timelineConfig.value_or(
                           DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()))),
      melSpectrogram_(SortformerFeatureLoader::melParameters()) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, tolvek::ml::MLComputeUnits computeUnits) {
    // Loading finishes before the lock is taken, so a slow load does not hold up processing with
    // models already installed.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(tolvek::ml::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler));
}

void OfflineSortformerDiarizer::initialize(const OfflineSortformerModels& models) {
    std::lock_guard guard(lock_);
    models_ = models;
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> input,
                                                                             std::optional<double> sourceSampleRate) {
    // Held for the whole run, so the models cannot be replaced between windows; isAvailable waits
    // too.
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> samples;
    // Without a stated rate the samples are taken to be at the model's rate already.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) samples.assign(input.begin(), input.end());
    else if (!input.empty()) samples = AudioConverter(static_cast<double>(config_.sampleRate)).resample(input, *sourceSampleRate);
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto mel = melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const int64_t F = mel.melLength;
    if (F < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const int64_t W = config_.windowOutputFrames, sub = config_.subsamplingFactor, S = config_.numSpeakers,
                  bands = config_.melFeatures;
    // Capping the overlap one frame below the window keeps the step H positive, without which the
    // loop would not advance.
    const int64_t V = std::min(W - 1, config_.overlapOutputFrames), Vc = std::max<int64_t>(V, 0);
    // With an overlap of 100, H is 8 × (384 − 100) = 2272 mel frames. T rounds up: 20 mel frames
    // give 3 output frames.
    const int64_t L = config_.windowMelFrames(), H = sub * (W - Vc), T = (F + sub - 1) / sub;
    std::vector<float> P(static_cast<size_t>(T * S), 0.0f);
    std::vector<bool> written(static_cast<size_t>(T), false);
    int64_t m = 0, k = 0;
    while (m < F) {
        const int64_t E = std::min(F - m, L);
        const std::vector<float> Q =
            models_->runOffline(std::span<const float>(mel.mel.data() + m * bands, static_cast<size_t>(E * bands)), E);
        // The division for s0 is exact, since m grows in multiples of sub.
        const int64_t n = std::min((E + sub - 1) / sub, W), s0 = m / sub;
        std::vector<int64_t> pi(static_cast<size_t>(S));
        for (int64_t j = 0; j < S; ++j) pi[static_cast<size_t>(j)] = j;
        // The first window has nothing to match and keeps the identity order, which thereby fixes
        // the speaker numbering.
        if (k >= 1 && V >= 1) {
            // Keeps both spans within the rows that P and this window hold.
            const int64_t c = std::min({T - s0, n, Vc});
            if (c >= 1)
                pi = SortformerSpeakerStitcher::alignment(std::span<const float>(P.data() + s0 * S, static_cast<size_t>(c * S)),
                                                          std::span<const float>(Q.data(), static_cast<size_t>(c * S)), c, S);
        }
        for (int64_t i = 0; i < n && s0 + i < T; ++i) {
            float* row = P.data() + (s0 + i) * S;
            const bool seen = written[static_cast<size_t>(s0 + i)];
            for (int64_t j = 0; j < S; ++j) {
                // Column j of this window belongs to column pi[j] of the gathered matrix.
                float& to = row[pi[static_cast<size_t>(j)]];
                const float q = Q[static_cast<size_t>(i * S + j)];
                // A gathered 0.6 and a new 0.8 give 0.7; each further window over the same frame
                // again counts for half.
                to = seen ? (to + q) * 0.5f : q;
            }
            written[static_cast<size_t>(s0 + i)] = true;
        }
        ++k;
        // A window shorter than L is the last. With the default overlap, F = 3072 still runs a
        // second window over the final 800 mel frames.
        if (F - m < L) break;
        m += H;
    }
    logger_.info("Offline diarization: " + std::to_string(k) + " window(s), " + std::to_string(T) + " frames");
    return std::make_shared<DiarizerTimeline>(std::move(P), timelineConfig_, true);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
    // The file is read and resampled before the lock is taken.
    const std::vector<float> samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile.string());
    return processComplete(samples, std::nullopt);
}

} // namespace kelvane
