/*
 * Advances the streaming memory after a model call and returns the chunk's own predictions. The
 * model output is sliced by offsets built from the cache and FIFO lengths in the state, so both
 * must still be what the model saw. Frames move from chunk to FIFO to cache, with embeddings and
 * predictions cut in step; popped frames also feed the silence mean, which compression uses as
 * filler. Compression runs the helpers in a fixed order: score, disable, boost, choose, rebuild.
 * The updater itself changes nothing of its own, only the state passed in.
 */
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"

#include "speech/Diarizer/Sortformer/SortformerError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kelvane {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// Added to each score so that zero is the break-even point: a score is positive when the chance
// that this speaker talks alone exceeds one half.
constexpr float ln2 = 0.6931472f;
constexpr float strongBoost = 1.3862944f; // 2 ln 2
constexpr float weakBoost = 0.6931472f;   // ln 2

std::string counts(int64_t needed, size_t available) { return std::to_string(needed) + " > " + std::to_string(available); }

// The index is a frame number when boosting a single speaker, but speaker * frames + frame when
// choosing across speakers.
struct Candidate {
    float value;
    int64_t index;
};

// Higher values first; on equal values the lower index.
bool ranksBefore(const Candidate& a, const Candidate& b) { return a.value > b.value || (a.value == b.value && a.index < b.index); }

// The `keep` best candidates, best first.
void keepBest(std::vector<Candidate>& candidates, size_t keep) {
    keep = std::min(keep, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), ranksBefore);
    candidates.resize(keep);
}

} // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config) : config_(config) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                                              std::span<const float> preds, int64_t leftContext,
                                                              int64_t rightContext) const {
    const int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    const int64_t L0 = state.spkcacheLength, F0 = state.fifoLength;
    if (F0 > 0) {
        const int64_t needed = (L0 + F0) * S;
        if (static_cast<int64_t>(preds.size()) < needed)
            throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                           counts(needed, preds.size()));
        // The model scored the FIFO frames again in this call, so the new values replace the
        // stored ones; they start after the L0 cache frames.
        state.fifoPreds = std::vector<float>(preds.begin() + L0 * S, preds.begin() + needed);
    }

    const int64_t N = static_cast<int64_t>(chunk.size()) / D;
    // Only the middle of the chunk is new: 8 frames with 1 of left and 2 of right context give C =
    // 5. Contexts longer than the chunk make C negative, which is rejected below.
    const int64_t C = N - leftContext - rightContext;
    const int64_t neededEmbs = (leftContext + C) * D;
    if (static_cast<int64_t>(chunk.size()) < neededEmbs || C < 0)
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       counts(neededEmbs, chunk.size()));
    const std::span<const float> newEmbs = chunk.subspan(static_cast<size_t>(leftContext * D), static_cast<size_t>(C * D));

    // Frame offsets into preds: the new frames are [A, B), the right context [B, E). With L0 = 4,
    // F0 = 2, leftContext = 1, C = 3 and rightContext = 1 they are 7, 10 and 11, so for S = 4
    // confirmed takes values 28 to 39 and tentative 40 to 43.
    const int64_t A = L0 + F0 + leftContext, B = A + C, E = B + rightContext;
    if (static_cast<int64_t>(preds.size()) < E * S) {
        if (static_cast<int64_t>(preds.size()) < B * S)
            throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                           counts(E * S, preds.size()));
        throw SortformerError::insufficientPredsLength("Not enough predictions for tentative predictions in streaming update: " +
                                                       counts(E * S, preds.size()));
    }
    std::vector<float> confirmed(preds.begin() + A * S, preds.begin() + B * S);
    std::vector<float> tentative(preds.begin() + B * S, preds.begin() + E * S);

    // The embeddings and lengths change from here on, so the size checks have to stay above.
    // Right-context frames are not stored, only returned as tentative.
    state.fifo.insert(state.fifo.end(), newEmbs.begin(), newEmbs.end());
    state.fifoLength = F0 + C;
    if (!state.fifoPreds) state.fifoPreds = confirmed;
    else state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());

    if (state.fifoLength > config_.fifoLen) {
        // Popping at least an update period makes overflows, and so compressions, rarer; the outer
        // min stops at what the FIFO holds. With fifoLen 10, period 5 and 13 frames, 3 are over, 5
        // are popped and 8 stay.
        const int64_t P = std::min(std::max(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod), state.fifoLength);
        const std::vector<float> poppedEmbs(state.fifo.begin(), state.fifo.begin() + P * D);
        const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + P * S);
        // Must run before compressSpkcache, which fills silence slots with this mean.
        updateSilenceProfile(state, poppedEmbs, poppedPreds, P);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + P * D);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + P * S);
        state.fifoLength -= P;
        state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
        state.spkcacheLength += P;
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            // On the first overflow the cache has no stored predictions, so its L0 older frames
            // take those the model just made. Later calls append to the stored values and do not
            // refresh them from preds.
            if (!state.spkcachePreds) {
                std::vector<float> cachePreds(preds.begin(), preds.begin() + L0 * S);
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), S);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int64_t frameCount) const {
    const int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    for (int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (int64_t s = 0; s < S; ++s) {
            const int64_t at = i * S + s;
            if (at < static_cast<int64_t>(preds.size())) sum += preds[static_cast<size_t>(at)];
        }
        // The negated test also skips a frame whose sum is NaN.
        if (!(sum < config_.silenceThreshold)) continue;
        const float n = static_cast<float>(state.silenceFrameCount);
        for (int64_t d = 0; d < D && d < static_cast<int64_t>(state.meanSilenceEmbedding.size()); ++d) {
            const int64_t at = i * D + d;
            if (at >= static_cast<int64_t>(embs.size())) break;
            float& mean = state.meanSilenceEmbedding[static_cast<size_t>(d)];
            // Running mean without stored frames: 3 silent frames at mean 2 and a new value 6 give
            // (2 * 3 + 6) / 4 = 3.
            mean = (mean * n + embs[static_cast<size_t>(at)]) / (n + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

// Subtracting b takes the speaker's own term out of sumB, so a score is ln(2 * p * product of (1 -
// q) over the other speakers' q). Probabilities 0.9 and 0.1 give ln 1.62 = 0.48 and ln 0.02 =
// -3.91; two of 0.9 give ln 0.18 = -1.71 each, so overlapped speech scores low.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, int64_t frameCount) const {
    const int64_t S = config_.numSpeakers;
    const float theta = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<size_t>(frameCount * S));
    std::vector<float> b(static_cast<size_t>(S));
    for (int64_t t = 0; t < frameCount; ++t) {
        float sumB = 0.0f;
        for (int64_t s = 0; s < S; ++s) {
            const float p = preds[static_cast<size_t>(t * S + s)];
            // The cap at 1 - theta here and the floor at theta below keep both logarithms finite
            // for a positive theta.
            b[static_cast<size_t>(s)] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - theta));
            sumB += b[static_cast<size_t>(s)];
        }
        for (int64_t s = 0; s < S; ++s) {
            const float a = std::log(std::max(preds[static_cast<size_t>(t * S + s)], theta));
            scores[static_cast<size_t>(t * S + s)] = a - b[static_cast<size_t>(s)] + ln2 + sumB;
        }
    }
    return scores;
}

// Takes two passes, since a speaker's count must be complete before it decides anything. Frames at
// 0.5 or below are always disabled; those above it with a score of zero or less go only if the
// speaker has at least minPosScores positive ones.
std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            int64_t frameCount, int64_t minPosScores) const {
    const int64_t S = config_.numSpeakers;
    std::vector<int64_t> positive(static_cast<size_t>(S), 0);
    for (int64_t t = 0; t < frameCount; ++t)
        for (int64_t s = 0; s < S; ++s) {
            const size_t at = static_cast<size_t>(t * S + s);
            if (preds[at] > 0.5f && scores[at] > 0.0f) ++positive[static_cast<size_t>(s)];
        }
    for (int64_t t = 0; t < frameCount; ++t)
        for (int64_t s = 0; s < S; ++s) {
            const size_t at = static_cast<size_t>(t * S + s);
            if (preds[at] <= 0.5f) scores[at] = negativeInfinity;
            else if (scores[at] <= 0.0f && positive[static_cast<size_t>(s)] >= minPosScores) scores[at] = negativeInfinity;
        }
    return scores;
}

// Ranks each speaker's frames separately, so a speaker with low scores also gets k raised frames
// to compete with. Disabled frames are left out, and a speaker with fewer than k usable ones has
// them all raised.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const {
    const int64_t S = config_.numSpeakers;
    if (k <= 0) return;
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<size_t>(frameCount));
    for (int64_t s = 0; s < S; ++s) {
        candidates.clear();
        for (int64_t t = 0; t < frameCount; ++t) {
            const float value = scores[static_cast<size_t>(t * S + s)];
            if (value != negativeInfinity) candidates.push_back({value, t});
        }
        keepBest(candidates, static_cast<size_t>(k));
        for (const Candidate& c : candidates) scores[static_cast<size_t>(c.index * S + s)] += scaleFactor;
    }
}

// Sorting the flat indices s * n + t groups the result by speaker, in time order within each, and
// one frame may appear under several speakers. With n = 10 and sil = 2, flat 13 becomes frame 3,
// while 18 becomes frame 8, a trailing silence frame, and is disabled.
SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, int64_t frameCount,
                                                                    int64_t k) const {
    if (k < 1) return {};
    const int64_t S = config_.numSpeakers, n = frameCount, sil = config_.spkcacheSilFramesPerSpk;
    const int64_t m = std::min(n * S, k);
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<size_t>(n * S));
    for (int64_t s = 0; s < S; ++s)
        for (int64_t t = 0; t < n; ++t) candidates.push_back({scores[static_cast<size_t>(t * S + s)], s * n + t});
    keepBest(candidates, static_cast<size_t>(m));

    // The result has exactly k slots. maxIndex must exceed every flat index, so that unfilled and
    // disabled slots sort to the end.
    TopK result{std::vector<int64_t>(static_cast<size_t>(k), config_.maxIndex), std::vector<bool>(static_cast<size_t>(k), false)};
    for (size_t r = 0; r < candidates.size(); ++r)
        result.indices[r] = candidates[r].value == negativeInfinity ? config_.maxIndex : candidates[r].index;
    std::sort(result.indices.begin(), result.indices.end());
    for (size_t r = 0; r < result.indices.size(); ++r) {
        if (result.indices[r] == config_.maxIndex) {
            result.isDisabled[r] = true;
        } else {
            result.indices[r] %= n;
            if (result.indices[r] >= n - sil) result.isDisabled[r] = true;
        }
        if (result.isDisabled[r]) result.indices[r] = 0;
    }
    return result;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const int64_t S = config_.numSpeakers, D = config_.preEncoderDims, T = state.spkcacheLength;
    const int64_t sil = config_.spkcacheSilFramesPerSpk, capacity = config_.spkcacheLen;
    // Slots per speaker beyond its silence frames: capacity 20, 4 speakers and 1 silence frame
    // give 20 / 4 - 1 = 4, and a rate of 0.75 then yields 3. Fractions are dropped.
    const float quota = static_cast<float>(capacity / S - sil);
    const auto strong = static_cast<int64_t>(config_.strongBoostRate * quota);
    const auto weak = static_cast<int64_t>(config_.weakBoostRate * quota);
    const auto minPositive = static_cast<int64_t>(config_.minPosScoresRate * quota);

    const std::vector<float>& preds = *state.spkcachePreds;
    std::vector<float> scores = disableLowScores(preds, getLogPredScores(preds, T), T, minPositive);
    // Frames past the capacity are the newest in the cache; disabled ones stay at minus infinity.
    for (int64_t t = capacity; t < T; ++t)
        for (int64_t s = 0; s < S; ++s) scores[static_cast<size_t>(t * S + s)] += config_.scoresBoostLatest;
    if (T > 0 && S > 0) {
        if (strong > 0) boostTopKScores(scores, T, std::min(strong, T), strongBoost);
        if (weak > 0) boostTopKScores(scores, T, std::min(weak, T), weakBoost);
    }
    // Infinite scores put sil extra frames per speaker ahead of the real ones. Their indices are
    // the last in each speaker's range, so after sorting, silence closes each speaker's group in
    // the new cache.
    scores.insert(scores.end(), static_cast<size_t>(sil * S), std::numeric_limits<float>::infinity());
    const TopK chosen = getTopKIndices(scores, T + sil, capacity);

    std::vector<float> embeddings(static_cast<size_t>(capacity * D), 0.0f);
    std::vector<float> cachePreds(static_cast<size_t>(capacity * S), 0.0f);
    for (int64_t j = 0; j < capacity; ++j) {
        float* to = embeddings.data() + j * D;
        if (chosen.isDisabled[static_cast<size_t>(j)]) {
            std::copy_n(state.meanSilenceEmbedding.begin(),
                        std::min<int64_t>(D, static_cast<int64_t>(state.meanSilenceEmbedding.size())), to);
            continue;
        }
        const int64_t o = chosen.indices[static_cast<size_t>(j)];
        std::copy_n(state.spkcache.begin() + o * D, D, to);
        std::copy_n(preds.begin() + o * S, S, cachePreds.begin() + j * S);
    }
    // Assigned only after the loop, because it reads the old cache and preds refers to
    // state.spkcachePreds.
    state.spkcache = std::move(embeddings);
    state.spkcacheLength = capacity;
    state.spkcachePreds = std::move(cachePreds);
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

} // namespace kelvane
