#include "speech/ASR/Parakeet/ASRConfig.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kelvane {

TdtConfig::TdtConfig(bool includeTokenDuration, int maxSymbolsPerStep, std::vector<int> durationBins, int blankId,
                     int boundarySearchFrames, int maxTokensPerChunk, int consecutiveBlankLimit)
    : includeTokenDuration_(includeTokenDuration), maxSymbolsPerStep_(maxSymbolsPerStep), durationBins_(std::move(durationBins)),
      blankId_(blankId), boundarySearchFrames_(boundarySearchFrames), maxTokensPerChunk_(maxTokensPerChunk),
      consecutiveBlankLimit_(consecutiveBlankLimit) {}

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config;
    return config;
}

TdtConfig TdtConfig::withBlankId(int blankId) const {
    TdtConfig copy = *this;
    copy.blankId_ = blankId;
    return copy;
}

std::string TdtConfig::description() const {
    std::ostringstream out;
    out << "TdtConfig(maxSymbolsPerStep: " << maxSymbolsPerStep_ << ", durationBins: [";
    for (std::size_t i = 0; i < durationBins_.size(); ++i) out << (i ? ", " : "") << durationBins_[i];
    out << "], blankId: " << blankId_ << ", boundarySearchFrames: " << boundarySearchFrames_
        << ", maxTokensPerChunk: " << maxTokensPerChunk_ << ", consecutiveBlankLimit: " << consecutiveBlankLimit_ << ")";
    return out.str();
}

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration,
                     bool seamGapRepair, double seamGapRepairMinGapSeconds)
    : sampleRate_(sampleRate), tdtConfig_(std::move(tdtConfig)), encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max(1, parallelChunkConcurrency)), streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold), melChunkContext_(melChunkContext), dualDecodeArbitration_(dualDecodeArbitration),
      seamGapRepair_(seamGapRepair),
      // A NaN minimum becomes the floor as well.
      seamGapRepairMinGapSeconds_(std::isnan(seamGapRepairMinGapSeconds) ? 0.5 : std::max(0.5, seamGapRepairMinGapSeconds)) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config;
    return config;
}

ASRConfig ASRConfig::withDecoderConstants(int blankId, int encoderHiddenSize) const {
    ASRConfig copy = *this;
    copy.tdtConfig_ = tdtConfig_.withBlankId(blankId);
    copy.encoderHiddenSize_ = encoderHiddenSize;
    return copy;
}

std::string ASRConfig::description() const {
    std::ostringstream out;
    out << "ASRConfig(sampleRate: " << sampleRate_ << ", " << tdtConfig_.description() << ", encoderHiddenSize: "
        << encoderHiddenSize_ << ", parallelChunkConcurrency: " << parallelChunkConcurrency_
        << ", streamingEnabled: " << (streamingEnabled_ ? "true" : "false") << ", streamingThreshold: " << streamingThreshold_
        << ", melChunkContext: " << (melChunkContext_ ? "true" : "false")
        << ", dualDecodeArbitration: " << (dualDecodeArbitration_ ? "true" : "false")
        << ", seamGapRepair: " << (seamGapRepair_ ? "true" : "false")
        << ", seamGapRepairMinGapSeconds: " << seamGapRepairMinGapSeconds_ << ")";
    return out.str();
}

} // namespace kelvane
