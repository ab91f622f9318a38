#pragma once

#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/Download/SortformerConfig.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvane {

// A whole recording's log-mel features (frame-major, `melFeatures` per mel frame), handed
// out chunk by chunk with left and right context. Every size here is in mel frames.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        int64_t chunkLength = 0;
        int64_t leftOffset = 0;
        int64_t rightOffset = 0;
    };

    int64_t numChunks = 0;
    int64_t lc = 0;
    int64_t rc = 0;
    int64_t chunkLen = 0;
    int64_t melFeatures = 0;
    std::vector<float> featSeq;
    int64_t featLength = 0;    // valid mel frames
    int64_t featSeqLength = 0; // mel frames stored in featSeq
    int64_t startFeat = 0;     // first mel frame of the next chunk's new part
    int64_t endFeat = 0;       // end of the last chunk's new part

    // `audio` is the whole recording at 16 kHz, mono.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // The next chunk, or nothing once no chunk with its full right context is left.
    std::optional<Chunk> next();

    // Appends mel frames of silence until `melFrames` are held (nothing when as many are).
    void padWithSilence(int64_t melFrames);

    // Model frames that cover `samples` samples: every sample lies in one of them.
    static int64_t coveringFrames(const SortformerConfig& config, int64_t samples);
    // Mel frames of a drained stream of `samples` samples: its own frames followed by silence
    // up to the end of the first chunk whose look-ahead reaches its last covering frame, so
    // every sample ends up in a frame that gets a prediction.
    static int64_t drainedMelFrames(const SortformerConfig& config, int64_t samples);
    // Appends `count` frames of silence as the front end computes them, frame-major.
    static void appendSilentFrames(std::vector<float>& features, int64_t count);

    // The front end both Sortformer streams use: 512-point DFT, hop 160, symmetric
    // 400-sample window, 128 bands to 8 kHz, pre-emphasis 0.97, floor 2^-24 added.
    static AudioMelSpectrogram::Parameters melParameters();
};

} // namespace kelvane
