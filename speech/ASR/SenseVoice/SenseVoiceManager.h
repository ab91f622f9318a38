#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/SenseVoice/SenseVoiceModels.h"
#include "speech/Shared/Download/DownloadProgress.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane {

// Transcription of a whole recording at once with the SenseVoice model set: preprocessor,
// encoder over the feature frames padded to 128, 256, 512, 1024 or 1800 and queried with a
// language and a text-normalisation id, greedy CTC decoding, and the bracketed tags
// ("<|…|>") the model writes removed. A recording must fit in 1800 feature frames (about
// 108 s); callers split longer audio themselves.
//
// Calls on one recognizer are serialised; several may share one model set.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // SenseVoiceModels::downloadAndLoad, with the default queries (language 0, textnorm 15).
    static std::unique_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    // The file converted to 16 kHz mono first; the converter's errors pass through.
    std::string transcribe(const std::filesystem::path& audioURL);
    // 16 kHz mono samples. Empty audio throws ASRError::invalidAudioData before any model
    // runs; more than 1800 feature frames, a missing or short model output throw
    // ASRError::processingFailed; the runtime's errors pass through.
    std::string transcribe(const std::vector<float>& audio);

    // Greedy CTC over the first min(frames, validFrames) frames of "ctc_logits": the best id
    // of each frame, kept when it is no blank and differs from the frame before; the pieces
    // joined, tags "<|…|>" removed, spaces and tabs trimmed.
    std::string decode(const tolvek::ml::MLMultiArray& logits, std::int64_t validFrames) const;
    // The kept ids of per-frame best ids.
    static std::vector<int> collapse(const std::vector<int>& frameIds);
    // The text without any "<|…|>" (no "|" inside); an unclosed "<|" stays.
    static std::string removeTags(const std::string& text);

    const SenseVoiceModels& models() const { return models_; }
    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }
    // Category "SenseVoiceManager".
    static const AppLogger& logger();

private:
    struct Encoded {
        tolvek::ml::MLMultiArray logits;
        std::int64_t validFrames = 0;
    };
    Encoded runEncoder(const tolvek::ml::MLMultiArray& features);

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::mutex mutex_;
};

} // namespace kelvane
