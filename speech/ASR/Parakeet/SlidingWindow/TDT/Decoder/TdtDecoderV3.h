#pragma once

#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtStepNetworks.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtWindowOptions.h"
#include "speech/Shared/AppLogger.h"

#include <optional>
#include <unordered_set>
#include <vector>

namespace kelvane {

// Greedy token-and-duration decoding of one window's encoder output: at each frame the
// joint picks a token and a duration bin; a blank moves time on without touching the
// prediction network, a token is recorded, fed to the prediction network and time moves
// on by its duration. Reads blankId, durationBins, maxSymbolsPerStep, maxTokensPerChunk,
// consecutiveBlankLimit and encoderHiddenSize of its configuration.
//
// One decoder runs one decode at a time; the models may be shared by many decoders.
class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config);

    const ASRConfig& config() const { return config_; }

    // The 44 ids that French decoding replaces by their best non-blocklisted Latin rival.
    static const std::unordered_set<int>& englishBlocklistIds();

    // Decodes with the compiled decoder and joint models.
    TdtHypothesis decodeWithTimings(const MLMultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                    const MLModel& decoderModel, const MLModel& jointModel, TdtDecoderState& decoderState,
                                    const TdtWindowOptions& options, const TokenVocabulary* vocabulary);

    // The same loop over any networks. Checks TaskCancellation at every step. On failure
    // `decoderState` may hold new LSTM values, but its lastToken and timeJump are unchanged.
    TdtHypothesis decodeWithTimings(const MLMultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                    TdtStepNetworks& networks, TdtDecoderState& decoderState, const TdtWindowOptions& options,
                                    const TokenVocabulary* vocabulary);

    // Replaces a token outside the language's script by the best top-K candidate inside it.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
                                    const TokenVocabulary* vocabulary, int blankId);
    static void applyEnglishBlocklist(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                      const std::optional<std::vector<float>>& topKLogits, const TokenVocabulary* vocabulary,
                                      int blankId);

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
    TdtModelInference modelInference_;
};

// The decoder of the v2 and 110m model sets: the v3 loop with blank id 1024, no language
// and no vocabulary.
class TdtDecoderV2 {
public:
    static constexpr int blankId = 1024;
    explicit TdtDecoderV2(const ASRConfig& config);
    const ASRConfig& config() const { return config_; }

private:
    ASRConfig config_;
};

} // namespace kelvane
