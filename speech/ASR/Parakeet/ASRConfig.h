#pragma once

#include <string>
#include <vector>

namespace kelvane {

// Settings of the greedy token-and-duration decoder. Fixed once built.
class TdtConfig {
public:
    // Every setting by name, with its default and unit; the accessors below say what each does.
    struct Fields {
        bool includeTokenDuration = true;
        int maxSymbolsPerStep = 10;                      // tokens on one encoder frame
        std::vector<int> durationBins = {0, 1, 2, 3, 4}; // encoder frames per duration-bin index
        int blankId = 8192;                              // token id
        int boundarySearchFrames = 20;                   // token positions
        int maxTokensPerChunk = 150;                     // tokens per window
        int consecutiveBlankLimit = 5;                   // blank results in a row
    };

    TdtConfig() : TdtConfig(Fields{}) {}
    explicit TdtConfig(Fields fields);

    static const TdtConfig& defaultConfig();

    // Kept for callers; the decode loop does not read it.
    bool includeTokenDuration() const { return includeTokenDuration_; }
    // Most tokens on one encoder frame before the frame is forced forward; also the number
    // of extra passes of the last-chunk flush.
    int maxSymbolsPerStep() const { return maxSymbolsPerStep_; }
    // Frame advance (encoder frames) of each duration-bin index the joint returns.
    const std::vector<int>& durationBins() const { return durationBins_; }
    // Token id of the blank symbol; the recognizer replaces it per model version.
    int blankId() const { return blankId_; }
    // Right-side search bound (positions) of the seam de-duplication.
    int boundarySearchFrames() const { return boundarySearchFrames_; }
    // Most tokens the main decode loop emits for one window.
    int maxTokensPerChunk() const { return maxTokensPerChunk_; }
    // Blank results after which the last-chunk flush stops.
    int consecutiveBlankLimit() const { return consecutiveBlankLimit_; }

    TdtConfig withBlankId(int blankId) const;

    // Throws std::invalid_argument naming the first setting no decoder can run with: no
    // duration bins, a negative bin or blank id, fewer than one symbol per step, token per
    // window or blank before the flush stops, a negative search bound.
    void validate() const;
    // One line for logs.
    std::string description() const;

private:
    bool includeTokenDuration_;
    int maxSymbolsPerStep_;
    std::vector<int> durationBins_;
    int blankId_;
    int boundarySearchFrames_;
    int maxTokensPerChunk_;
    int consecutiveBlankLimit_;
};

// Settings of one offline recognizer. Fixed once built; the constructor keeps at least one
// chunk worker and a seam-gap minimum of at least 0.5 s.
class ASRConfig {
public:
    // Every setting by name, with its default and unit; the accessors below say what each does.
    struct Fields {
        int sampleRate = 16000; // Hz
        TdtConfig tdtConfig = TdtConfig::defaultConfig();
        int encoderHiddenSize = 1024;     // values per encoder frame
        int parallelChunkConcurrency = 4; // recognizer instances; at least 1 is kept
        bool streamingEnabled = true;
        int streamingThreshold = 480000; // samples
        bool melChunkContext = true;
        bool dualDecodeArbitration = false;
        bool seamGapRepair = true;
        double seamGapRepairMinGapSeconds = 1.5; // seconds; at least 0.5 is kept
    };

    ASRConfig() : ASRConfig(Fields{}) {}
    explicit ASRConfig(Fields fields);

    static const ASRConfig& defaultConfig();

    int sampleRate() const { return sampleRate_; } // Hz of the input audio
    const TdtConfig& tdtConfig() const { return tdtConfig_; }
    int encoderHiddenSize() const { return encoderHiddenSize_; }               // width of one encoder frame
    int parallelChunkConcurrency() const { return parallelChunkConcurrency_; } // recognizer instances for long audio
    bool streamingEnabled() const { return streamingEnabled_; }                // files may go disk-backed
    int streamingThreshold() const { return streamingThreshold_; }             // samples; larger files go disk-backed
    bool melChunkContext() const { return melChunkContext_; }                  // chunks carry one frame of left context
    bool dualDecodeArbitration() const { return dualDecodeArbitration_; }
    bool seamGapRepair() const { return seamGapRepair_; }
    double seamGapRepairMinGapSeconds() const { return seamGapRepairMinGapSeconds_; } // seconds

    // The same settings with the decoder's blank id and the encoder width of a model version.
    ASRConfig withDecoderConstants(int blankId, int encoderHiddenSize) const;

    // Throws std::invalid_argument naming the first setting no recognizer can run with (a
    // sample rate, encoder width or streaming threshold below 1, or the decoder's own).
    void validate() const;
    // One line for logs.
    std::string description() const;

private:
    int sampleRate_;
    TdtConfig tdtConfig_;
    int encoderHiddenSize_;
    int parallelChunkConcurrency_;
    bool streamingEnabled_;
    int streamingThreshold_;
    bool melChunkContext_;
    bool dualDecodeArbitration_;
    bool seamGapRepair_;
    double seamGapRepairMinGapSeconds_;
};

} // namespace kelvane
