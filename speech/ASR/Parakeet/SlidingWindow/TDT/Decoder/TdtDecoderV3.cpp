#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

float clampedScore(float probability) {
    if (!std::isfinite(probability)) return 0.0f;
    return std::clamp(probability, 0.0f, 1.0f);
}

std::string withoutWordMarks(std::string text) {
    const std::string mark(ASRConstants::sentencePieceWordBoundary);
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
    return text;
}

bool isPunctuationToken(int token) {
    const auto& ids = ASRConstants::punctuationTokens;
    return std::find(ids.begin(), ids.end(), token) != ids.end();
}

// The per-window state of the greedy loop: step arrays, the cached decoder output and the
// running counters. Lives for one call.
class GreedyDecode {
public:
    GreedyDecode(const ASRConfig& config, TdtStepNetworks& networks, const EncoderFrameView& frames, TdtDecoderState& decoderState,
                 const TdtWindowOptions& options, const TokenVocabulary* vocabulary)
        : tdt_(config.tdtConfig()), blank_(tdt_.blankId()), networks_(networks), frames_(frames), decoderState_(decoderState),
          options_(options), vocabulary_(vocabulary),
          encoderStep_(
              ANEMemoryUtils::createAlignedArray({1, config.encoderHiddenSize(), 1}, tolvek::ml::MLMultiArrayDataType::float32, true)),
          decoderStep_(ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1},
                                                          tolvek::ml::MLMultiArrayDataType::float32, true)),
          encoderStepPointer_(static_cast<float*>(encoderStep_.dataPointer())), encoderStepStride_(encoderStep_.strides()[1]),
          hypothesis_(decoderState), runningLastToken_(decoderState.lastToken), cache_(decoderState.predictorOutput),
          stoodOn_(static_cast<std::size_t>(frames.count()), false) {
        hypothesis_.lastToken = decoderState.lastToken;
    }

    TdtHypothesis run(int startFrame, int effectiveLength);

private:
    struct Step {
        int token = 0;
        float score = 0;
        int duration = 0;
    };

    TdtDecoderState& working() { return *hypothesis_.decState; }

    // The decoder side of the next joint call: the cached output, else a run with `label`
    // whose output serves this pass only.
    void prepareDecoderStep(int label) {
        const MLMultiArray output = cache_ ? *cache_ : networks_.runDecoder(label, working());
        TdtModelInference::normalizeDecoderProjection(output, decoderStep_);
    }

    TdtJointDecision jointAt(int frame) {
        frames_.copyFrame(frame, encoderStepPointer_, encoderStepStride_);
        return networks_.runJoint(encoderStep_, decoderStep_, needsTopK());
    }

    bool needsTopK() const { return options_.language.has_value(); }

    // Evaluation at `frame` with the script filter and the French blocklist applied.
    Step evaluate(int frame) {
        const TdtJointDecision decision = jointAt(frame);
        stoodOn_[static_cast<std::size_t>(frame)] = true;
        Step step{decision.token, clampedScore(decision.probability), 0};
        TdtDecoderV3::tokenLanguageFilter(step.token, step.score, decision.topKIds, decision.topKLogits, options_.language,
                                          vocabulary_, blank_);
        if (options_.language == Language::french && decision.topKIds && decision.topKLogits && vocabulary_)
            TdtDecoderV3::applyEnglishBlocklist(step.token, step.score, decision.topKIds, decision.topKLogits, vocabulary_, blank_);
        step.duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins());
        return step;
    }

    int advance(const Step& step) const {
        if (step.token != blank_) return step.duration;
        return step.duration >= 2 ? step.duration : 1;
    }

    // Records the token (unless it lies before the caller's emit frame) and feeds it to the
    // prediction network.
    void emit(int token, int windowFrame, float score, int duration) {
        const int globalFrame = windowFrame + options_.globalFrameOffset;
        if (!options_.emitTokensAfterGlobalFrame || globalFrame >= *options_.emitTokensAfterGlobalFrame) {
            hypothesis_.ySequence.push_back(token);
            hypothesis_.score += score;
            hypothesis_.timestamps.push_back(globalFrame);
            hypothesis_.tokenConfidences.push_back(score);
            hypothesis_.tokenDurations.push_back(duration);
        }
        hypothesis_.lastToken = token;
        runningLastToken_ = token;
        const MLMultiArray output = networks_.runDecoder(token, working());
        cache_ = output;
        decoderState_.predictorOutput = output;
    }

    void flush(int finalFrame, int effectiveLength);

    const TdtConfig& tdt_;
    const int blank_;
    TdtStepNetworks& networks_;
    const EncoderFrameView& frames_;
    TdtDecoderState& decoderState_;
    const TdtWindowOptions& options_;
    const TokenVocabulary* vocabulary_;
    tolvek::ml::MLMultiArray encoderStep_;
    tolvek::ml::MLMultiArray decoderStep_;
    float* encoderStepPointer_;
    std::int64_t encoderStepStride_;
    TdtHypothesis hypothesis_;
    std::optional<int> runningLastToken_;
    std::optional<MLMultiArray> cache_;
    std::vector<bool> stoodOn_;              // frames the greedy loop evaluated
    std::vector<std::pair<int, int>> taken_; // (frame, token) of every emission
};

// Shapes: the window holds `frames_.count()` encoder frames of [1, encoderHiddenSize, 1]
// float32 each; only the first `effectiveLength` carry audio. `frame` walks them, moved on
// by each joint decision's duration (in frames).
TdtHypothesis GreedyDecode::run(int startFrame, int effectiveLength) {
    // Stage 1, priming: a stream's first window starts the prediction network from the blank.
    if (!decoderState_.lastToken && !decoderState_.predictorOutput) {
        kelvane::reset(decoderState_.hiddenState, 0);
        kelvane::reset(decoderState_.cellState, 0);
        const MLMultiArray output = networks_.runDecoder(blank_, decoderState_);
        decoderState_.predictorOutput = output;
        cache_ = output;
        TdtDecoderState primed = decoderState_;
        primed.lastToken.reset();
        primed.predictorOutput.reset();
        hypothesis_.decState = primed;
    }

    // Stage 2, the greedy loop: one token per pass, blanks skipped on the encoder side.
    const int lastFrame = effectiveLength - 1;
    int frame = startFrame;
    int emitted = 0;
    int symbolsOnFrame = 0;
    int lastEmissionFrame = -1;
    do {
        TaskCancellation::check();
        prepareDecoderStep(runningLastToken_.value_or(blank_));

        int evaluated = std::min(frame, lastFrame);
        Step step = evaluate(evaluated);
        // A second token on the frame that already emitted moves on by at least one frame.
        if (step.token != blank_ && step.duration == 0) step.duration = (frame == lastEmissionFrame && symbolsOnFrame >= 1) ? 1 : 0;
        int next = frame + advance(step);
        evaluated = std::min(next, lastFrame);

        // Blanks leave the prediction network as it is: only the encoder side changes.
        while (next < effectiveLength && step.token == blank_) {
            TaskCancellation::check();
            frame = next;
            step = evaluate(evaluated);
            next = frame + advance(step);
            evaluated = std::min(next, lastFrame);
        }
        if (step.token == blank_) {
            frame = next;
            continue;
        }
        // A token whose duration runs past the window's end: the stream's last window keeps
        // it, as the audio goes on no further; any other window leaves it to the next one and
        // stops on its frame, so that the time jump points there. A token over the window's
        // limit is left to the next window the same way.
        const bool pastEnd = next >= effectiveLength;
        if (pastEnd && !options_.isLastChunk) break;
        if (++emitted > tdt_.maxTokensPerChunk()) {
            if (options_.isLastChunk) frame = next;
            break;
        }
        emit(step.token, frame, step.score, step.duration);
        taken_.emplace_back(frame, step.token);
        if (pastEnd) {
            frame = next;
            break;
        }

        // At most maxSymbolsPerStep tokens on one frame; then it is forced forward by one.
        bool forceAdvance = false;
        if (frame == lastEmissionFrame) {
            if (++symbolsOnFrame >= tdt_.maxSymbolsPerStep()) forceAdvance = true;
        } else if (tdt_.maxSymbolsPerStep() > 1) {
            symbolsOnFrame = 1;
            lastEmissionFrame = frame;
        } else {
            forceAdvance = true;
        }
        if (forceAdvance) {
            next = std::min(next + 1, lastFrame);
            symbolsOnFrame = 0;
            lastEmissionFrame = -1;
        }
        frame = next;
    } while (frame < effectiveLength);

    // Stage 3, the stream's end: what the last frames still hold.
    if (options_.isLastChunk) flush(frame, effectiveLength);

    // Stage 4, hand-over: the prediction network's state goes back to the caller for the
    // next window, with how far past this window's end the last decision jumped.
    if (hypothesis_.decState) {
        decoderState_.hiddenState = hypothesis_.decState->hiddenState;
        decoderState_.cellState = hypothesis_.decState->cellState;
        decoderState_.predictorOutput = hypothesis_.decState->predictorOutput;
    }
    decoderState_.lastToken = runningLastToken_;
    if (runningLastToken_ && isPunctuationToken(*runningLastToken_)) decoderState_.predictorOutput.reset();
    if (options_.isLastChunk) decoderState_.timeJump.reset();
    else decoderState_.timeJump = frame - effectiveLength;
    return hypothesis_;
}

// A few extra joint passes on the final frames of the stream, cycling through the frame
// reached, the last frame and the one before it, with the last token fed: what the last
// frames still hold after the words the loop took from them.
void GreedyDecode::flush(int finalFrame, int effectiveLength) {
    if (tdt_.maxSymbolsPerStep() >= 1) {
        int label = runningLastToken_.value_or(blank_);
        int blanks = 0;
        int f = finalFrame;
        const int last = static_cast<int>(frames_.count()) - 1;
        for (int pass = 0; pass < tdt_.maxSymbolsPerStep() && blanks < tdt_.consecutiveBlankLimit(); ++pass) {
            TaskCancellation::check();
            const int candidates[3] = {std::min(f, last), std::min(effectiveLength - 1, last),
                                       std::min(std::max(effectiveLength - 2, 0), last)};
            const int frame = candidates[pass % 3];
            // Only a frame the loop stood on is looked at again: frames a duration jumped over
            // lie inside a word (or a pause), and are read nowhere else in a stream either.
            if (!stoodOn_[static_cast<std::size_t>(frame)]) {
                ++blanks;
                f = std::min(f + 1, effectiveLength);
                continue;
            }
            prepareDecoderStep(label);
            const TdtJointDecision decision = jointAt(frame);
            const float score = clampedScore(decision.probability);
            const int d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins());
            // A frame gives each of its tokens once: the same token from it a second time is the
            // second look, not the word said again.
            const bool again = std::find(taken_.begin(), taken_.end(), std::pair(frame, decision.token)) != taken_.end();
            if (decision.token == blank_ || again) {
                ++blanks;
            } else {
                emit(decision.token, std::min(f, effectiveLength - 1), score, d);
                taken_.emplace_back(frame, decision.token);
                label = decision.token;
                blanks = 0;
            }
            f = std::min(f + std::max(d, 1), effectiveLength);
        }
    }
    cache_.reset();
    decoderState_.predictorOutput.reset();
}

} // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int> ids{506,  547,  575,  750,  924,  1050, 1103, 1180, 1491, 1502, 1535, 1647, 1714, 1842, 1868,
                                             1960, 1974, 1976, 2336, 2530, 2681, 2783, 3109, 3247, 3285, 3357, 3470, 3592, 3629, 4020,
                                             4223, 4250, 4333, 4384, 4396, 4421, 4611, 4908, 4980, 5726, 5831, 6167, 6843, 7603};
    return ids;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MLMultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel, TdtDecoderState& decoderState,
                                              const TdtWindowOptions& options, const TokenVocabulary* vocabulary) {
    TdtModelNetworks networks(decoderModel, jointModel, modelInference_);
    return decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, networks, decoderState, options, vocabulary);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MLMultiArray& encoderOutput, int encoderSequenceLength, int actualAudioFrames,
                                              TdtStepNetworks& networks, TdtDecoderState& decoderState,
                                              const TdtWindowOptions& options, const TokenVocabulary* vocabulary) {
    if (encoderSequenceLength < 2) return TdtHypothesis(decoderState);
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());

    int start = 0;
    if (options.initialTimeIndexOverride) start = *options.initialTimeIndexOverride;
    else if (!decoderState.timeJump) start = options.contextFrameAdjustment;
    // A carried state whose last window ended exactly on its end frame: resume 2 s in.
    else if (*decoderState.timeJump == 0 && options.contextFrameAdjustment == 0) start = 25;
    else start = std::max(0, options.contextFrameAdjustment + *decoderState.timeJump);

    const int effectiveLength = std::min(actualAudioFrames, encoderSequenceLength);
    if (start >= effectiveLength) return TdtHypothesis(decoderState);

    GreedyDecode decode(config_, networks, frames, decoderState, options, vocabulary);
    return decode.run(start, effectiveLength);
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
                                       const TokenVocabulary* vocabulary, int blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto entry = vocabulary->find(label);
    if (entry == vocabulary->end()) return;
    const Script script = LanguageInfo::script(*language);
    const std::string text = withoutWordMarks(entry->second);
    if (text.empty() || TokenLanguageFilter::matches(text, script)) return;
    if (const auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script)) {
        label = candidate->tokenId;
        score = clampedScore(candidate->probability);
    }
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                         const std::optional<std::vector<float>>& topKLogits, const TokenVocabulary* vocabulary,
                                         int blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.contains(label) || !topKIds || !topKLogits || !vocabulary) return;
    const std::size_t n = std::min(topKIds->size(), topKLogits->size());
    if (n == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const int id = (*topKIds)[i];
        if (id == blankId || blocklist.contains(id)) continue;
        const auto entry = vocabulary->find(id);
        if (entry == vocabulary->end()) continue;
        const std::string text = withoutWordMarks(entry->second);
        if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
        if (!best || (*topKLogits)[i] > (*topKLogits)[*best]) best = i;
    }
    if (!best) return;
    const float m = *std::max_element(topKLogits->begin(), topKLogits->begin() + static_cast<std::ptrdiff_t>(n));
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp((*topKLogits)[i] - m);
    label = (*topKIds)[*best];
    score = sum > 0 ? std::exp((*topKLogits)[*best] - m) / sum : 0.0f;
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config)
    : config_(config.tdtConfig().blankId() == blankId ? config : config.withDecoderConstants(blankId, config.encoderHiddenSize())) {}

} // namespace kelvane
