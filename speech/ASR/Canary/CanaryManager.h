#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Canary/CanaryModels.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvane {

// Offline transcription of 16 kHz mono audio with the Canary model set. Audio of up to 15 s
// is one window; longer audio is cut into 15 s windows that start every 12 s, each window is
// decoded on its own (preprocessor, encoder, then a greedy loop of decoder and projection
// after the prompt until the end token) and the token streams are joined at their seams.
// The decoder keeps no cache: every step runs it over the whole fixed-length sequence with
// the mask marking the filled positions.
//
// Calls on one manager are serialised; separate managers are independent.
class CanaryManager {
public:
    // One window of samples: [start, end).
    struct Window {
        std::size_t start = 0;
        std::size_t end = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };
    // "encoder_embeddings" [1, 188, 1024] float32 frame-major and "encoder_mask" [1, 188] float32.
    struct DecoderContext {
        tolvek::ml::MLMultiArray embeddings;
        tolvek::ml::MLMultiArray encoderMask;
    };

    // Throws std::invalid_argument for an empty prompt.
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);

    // Downloads (when needed) and loads the precision's models; the prompt is English
    // transcription with punctuation and capitalisation.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});

    // The file converted to 16 kHz mono first; the converter's errors pass through.
    std::string transcribe(const std::filesystem::path& audioURL);
    // Throws ASRError::processingFailed for a missing or malformed model output and the
    // runtime's errors; no partial text is returned.
    std::string transcribe(const std::vector<float>& audio);

    // The windows of `sampleCount` samples (one, possibly empty, up to 240000).
    static std::vector<Window> windows(std::size_t sampleCount);
    // The decoder's sequence length: the last dimension its "input_ids" declares (its default
    // shape's when that dimension is open), 128 when it declares none.
    static int decoderSequenceLength(const tolvek::ml::MLModel& decoder);
    // The encoder output (hidden-major, read through its own strides) as the decoder's
    // frame-major input, and the mask of the first `encoderLength` frames (clamped to
    // 1 ... 188). Throws ASRError::processingFailed naming the output and its shape unless it
    // is three-dimensional and at least [1, 1024, 188].
    static DecoderContext makeDecoderContext(const tolvek::ml::MLMultiArray& encoder, std::int64_t encoderLength);
    // The text of token ids: pieces joined, "▁" as spaces, special tokens "<|…|>" removed,
    // white space trimmed.
    std::string detokenize(const std::vector<int>& tokens) const;

    const std::vector<std::int32_t>& prompt() const { return prompt_; }
    const CanaryModels& models() const { return models_; }

private:
    std::vector<int> transcribeWindow(const float* samples, std::size_t count);
    std::vector<int> greedyDecode(const DecoderContext& context);

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    std::mutex mutex_;
};

} // namespace kelvane
