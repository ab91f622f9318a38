#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Paraformer/ParaformerModels.h"
#include "speech/ASR/Paraformer/ParaformerTimestamps.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Mandarin transcription of a whole recording in one pass with the Paraformer model set:
// preprocessor, encoder over the feature frames padded to 128, 256 or 512, predictor
// weights, integrate-and-fire into one embedding per token, and a single decoder call for
// all tokens. A recording must fit in 512 feature frames (about 30 s); callers split
// longer audio themselves.
//
// Calls on one manager are serialised; separate managers are independent.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // ParaformerModels::downloadAndLoad wrapped in a manager.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision, const DownloadProgressHandler& progressHandler = {});

    // The file converted to 16 kHz mono first; the converter's errors pass through.
    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. Empty audio throws ASRError::invalidAudioData before any model
    // runs; more than 512 feature frames, a missing or short model output throw
    // ASRError::processingFailed; the runtime's errors pass through.
    std::string transcribe(const std::vector<float>& audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::vector<float>& audio);

    // The text of the first `tokenCount` positions of "logits": ids below 3 and ids without a
    // piece dropped, pieces joined, "▁" as spaces, spaces and tabs trimmed.
    std::string decode(const tolvek::ml::MLMultiArray& logits, int tokenCount) const;
    // Those tokens with times (ParaformerTimestamps::align).
    std::vector<TimestampedSegment> decodeWithTimestamps(const tolvek::ml::MLMultiArray& logits, int tokenCount,
                                                         const std::vector<float>& alphas, const std::vector<float>& audio) const;

    const ParaformerModels& models() const { return models_; }
    // Category "ParaformerManager".
    static const AppLogger& logger();

private:
    struct Decoded {
        tolvek::ml::MLMultiArray logits;
        int tokenCount = 0;
        std::vector<float> alphas;
    };
    // Preprocessor to decoder; nothing when no token fires (the decoder is not run).
    std::optional<Decoded> run(const std::vector<float>& audio);
    tolvek::ml::MLMultiArray runEncoder(const tolvek::ml::MLMultiArray& features, int validLen, int bucket);
    std::vector<float> runCifAlphas(const tolvek::ml::MLMultiArray& encOut, int validLen);
    tolvek::ml::MLMultiArray runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                        const std::vector<std::vector<float>>& embeds, int tokenCount);
    static std::vector<std::vector<float>> rows(const tolvek::ml::MLMultiArray& encOut, int count, int dim);

    ParaformerModels models_;
    std::mutex mutex_;
};

} // namespace kelvane
