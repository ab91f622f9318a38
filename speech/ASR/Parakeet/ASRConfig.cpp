/*
 * Builds, copies, checks and prints two sets of settings: those of the token-and-duration decoder
 * and those of a recognizer, which holds a decoder set inside it. The constructors copy a Fields
 * struct member by member and do not call validate(), so a caller who needs checked ranges has to
 * call it. The with... methods return changed copies, which leaves the shared instances of
 * defaultConfig() untouched.
 */
#include "speech/ASR/Parakeet/ASRConfig.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace kelvane {

// Accepts any values, even an empty bin list or a negative blank id; they are reported when
// validate() runs.
TdtConfig::TdtConfig(Fields fields)
    : includeTokenDuration_(fields.includeTokenDuration), maxSymbolsPerStep_(fields.maxSymbolsPerStep),
      durationBins_(std::move(fields.durationBins)), blankId_(fields.blankId), boundarySearchFrames_(fields.boundarySearchFrames),
      maxTokensPerChunk_(fields.maxTokensPerChunk), consecutiveBlankLimit_(fields.consecutiveBlankLimit) {}

const TdtConfig& TdtConfig::defaultConfig() {
    // Built on the first call, with thread-safe initialisation, and the returned reference stays
    // valid until the program ends.
    static const TdtConfig config;
    return config;
}

TdtConfig TdtConfig::withBlankId(int blankId) const {
    // The new id is not checked here; a negative one is found by validate() on the copy.
    TdtConfig copy = *this;
    copy.blankId_ = blankId;
    return copy;
}

void TdtConfig::validate() const {
    if (durationBins_.empty()) throw std::invalid_argument("TdtConfig.durationBins must not be empty");
    // A bin of 0 is valid and keeps the decoder on the same frame; a negative one would move it
    // backwards.
    for (const int bin : durationBins_)
        if (bin < 0) throw std::invalid_argument("TdtConfig.durationBins must not be negative, got " + std::to_string(bin));
    // Builds the error text from the setting's name, so blankId = -1 gives "TdtConfig.blankId must
    // be at least 0, got -1".
    const auto atLeast = [](const char* name, int value, int least) {
        if (value < least)
            throw std::invalid_argument(std::string("TdtConfig.") + name + " must be at least " + std::to_string(least) + ", got " +
                                        std::to_string(value));
    };
    atLeast("maxSymbolsPerStep", maxSymbolsPerStep_, 1);
    atLeast("blankId", blankId_, 0);
    atLeast("boundarySearchFrames", boundarySearchFrames_, 0);
    atLeast("maxTokensPerChunk", maxTokensPerChunk_, 1);
    atLeast("consecutiveBlankLimit", consecutiveBlankLimit_, 1);
}

std::string TdtConfig::description() const {
    std::ostringstream out;
    out << "TdtConfig(maxSymbolsPerStep: " << maxSymbolsPerStep_ << ", durationBins: [";
    // The separator goes before each bin but the first, so an empty list prints as "[]".
    for (std::size_t i = 0; i < durationBins_.size(); ++i) out << (i ? ", " : "") << durationBins_[i];
    out << "], blankId: " << blankId_ << ", boundarySearchFrames: " << boundarySearchFrames_
        << ", maxTokensPerChunk: " << maxTokensPerChunk_ << ", consecutiveBlankLimit: " << consecutiveBlankLimit_ << ")";
    return out.str();
}

// Two settings are corrected instead of refused: a concurrency of 0 becomes 1, and a minimum gap
// of 0.2 s becomes 0.5 s while 1.5 s stays.
ASRConfig::ASRConfig(Fields fields)
    : sampleRate_(fields.sampleRate), tdtConfig_(std::move(fields.tdtConfig)), encoderHiddenSize_(fields.encoderHiddenSize),
      parallelChunkConcurrency_(std::max(1, fields.parallelChunkConcurrency)), streamingEnabled_(fields.streamingEnabled),
      streamingThreshold_(fields.streamingThreshold), melChunkContext_(fields.melChunkContext),
      dualDecodeArbitration_(fields.dualDecodeArbitration), seamGapRepair_(fields.seamGapRepair),
      // A NaN minimum becomes the floor as well.
      seamGapRepairMinGapSeconds_(std::isnan(fields.seamGapRepairMinGapSeconds) ? 0.5
                                                                                : std::max(0.5, fields.seamGapRepairMinGapSeconds)) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config;
    return config;
}

ASRConfig ASRConfig::withDecoderConstants(int blankId, int encoderHiddenSize) const {
    ASRConfig copy = *this;
    // Keeps the other decoder settings and replaces only the blank id.
    copy.tdtConfig_ = tdtConfig_.withBlankId(blankId);
    copy.encoderHiddenSize_ = encoderHiddenSize;
    return copy;
}

void ASRConfig::validate() const {
    const auto atLeastOne = [](const char* name, int value) {
        if (value < 1)
            throw std::invalid_argument(std::string("ASRConfig.") + name + " must be at least 1, got " + std::to_string(value));
    };
    atLeastOne("sampleRate", sampleRate_);
    atLeastOne("encoderHiddenSize", encoderHiddenSize_);
    atLeastOne("streamingThreshold", streamingThreshold_);
    // Runs last, so a bad sample rate is reported before a bad decoder setting. Concurrency and
    // the minimum gap need no check, as the constructor has already brought them into range.
    tdtConfig_.validate();
}

std::string ASRConfig::description() const {
    std::ostringstream out;
    out << "ASRConfig(sampleRate: " << sampleRate_ << ", " << tdtConfig_.description() << ", encoderHiddenSize: " << encoderHiddenSize_
        << ", parallelChunkConcurrency: " << parallelChunkConcurrency_
        << ", streamingEnabled: " << (streamingEnabled_ ? "true" : "false") << ", streamingThreshold: " << streamingThreshold_
        << ", melChunkContext: " << (melChunkContext_ ? "true" : "false")
        << ", dualDecodeArbitration: " << (dualDecodeArbitration_ ? "true" : "false")
        << ", seamGapRepair: " << (seamGapRepair_ ? "true" : "false")
        << ", seamGapRepairMinGapSeconds: " << seamGapRepairMinGapSeconds_ << ")";
    return out.str();
}

} // namespace kelvane
