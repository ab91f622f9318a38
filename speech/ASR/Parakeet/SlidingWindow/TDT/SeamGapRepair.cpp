// Decoding again the speech that fell between chunk seams without a token.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowGeometry.h"

#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/PieceText.h"
#include "speech/Shared/ASRConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kelvane {

namespace {

using ASRConstants::secondsPerEncoderFrame;
using tdt::frameSamples;
// A recovered token splits its gap, and a later pass can look at the part after it.
constexpr int maxPasses = 3;
// Counts gaps over all passes together, not decodes: one gap may cost two windows.
constexpr int maxGapAttempts = 32;
// Six frames of 0.08 s, so 0.48 s.
constexpr int anchorRepeatFrames = 6;

// Null for an id outside the vocabulary; the pointer refers into the map and lives only as long as
// it does.
const std::string* pieceOf(const TokenVocabulary& vocabulary, int id) {
    const auto entry = vocabulary.find(id);
    return entry == vocabulary.end() ? nullptr : &entry->second;
}

// The nearest token in `direction` from `index` that is not pure punctuation.
const ChunkToken& anchor(const std::vector<ChunkToken>& tokens, std::size_t index, int direction, const TokenVocabulary& vocabulary) {
    // Stops at the first or last token even if that is punctuation, so there is a result for any
    // valid index. An unknown or empty piece also ends the walk.
    for (;;) {
        const std::string* piece = pieceOf(vocabulary, tokens[index].token);
        const bool atEnd = direction < 0 ? index == 0 : index + 1 == tokens.size();
        if (!piece || piece->empty() || !PieceText::isPunctuationOnly(*piece) || atEnd) return tokens[index];
        index = direction < 0 ? index - 1 : index + 1;
    }
}

// Near in time and equal by id or by lowercased text: "▁The" at frame 100 repeats "▁the" at 106
// but not at 107. Ids missing from the vocabulary can match by id only.
bool repeats(const ChunkToken& token, const ChunkToken& anchorToken, const TokenVocabulary& vocabulary) {
    if (std::abs(token.timestamp - anchorToken.timestamp) > anchorRepeatFrames) return false;
    if (token.token == anchorToken.token) return true;
    const std::string* a = pieceOf(vocabulary, token.token);
    const std::string* b = pieceOf(vocabulary, anchorToken.token);
    return a && b && tolvek::text::unicodeLowercased(*a) == tolvek::text::unicodeLowercased(*b);
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", value);
    return text;
}

} // namespace

// Takes the RMS of each whole frame, leaves out frames of pure zeros so that digital silence does
// not pull the level down, and uses 0.3 of the 75th percentile. With 100 levels that is index 75:
// a level of 0.02 gives 0.006, while 0.1 gives 0.03 and is clamped to 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<double> levels;
    for (std::int64_t start = 0; start + frameSamples <= totalSamples_; start += frameSamples) {
        const double power = meanSquare(start, start + frameSamples);
        if (power > 0) levels.push_back(std::sqrt(power));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t n = levels.size();
    const double percentile = levels[std::min(n - 1, static_cast<std::size_t>(0.75 * static_cast<double>(n)))];
    return static_cast<float>(std::clamp(0.3 * percentile, 0.0005, 0.008));
}

// Adds up loud frames wherever they lie in the range, not one unbroken run. A last partial frame
// is not measured.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    int blocks = 0;
    for (std::int64_t start = from; start + frameSamples <= to; start += frameSamples)
        if (std::sqrt(meanSquare(start, start + frameSamples)) > threshold) ++blocks;
    return blocks * secondsPerEncoderFrame;
}

// Each pass scans neighbouring tokens for gaps that are long and loud enough, decodes a window
// around each and merges what was found. It ends early when a pass recovers nothing. `safe` may be
// null, which turns off the checks on how a recovered run may begin.
std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(std::vector<ChunkToken> tokens, WindowRecognizer& worker, int decoderLayers,
                                                       int maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                                                       const SpliceSafeSet* safe, const TokenVocabulary& vocabulary,
                                                       std::optional<Language> language) const {
    // A minimum of 1.0 s is 12.5 frames and becomes 12.
    const int minGapFrames = std::max(static_cast<int>(std::floor(minGapSeconds / secondsPerEncoderFrame)), 2);
    // Whole frames that fit the model input less one mel hop, and at least one, so that window
    // starts and lengths stay on the frame grid.
    const std::int64_t window = std::max<std::int64_t>((maxModelSamples - ASRConstants::melHopSize) / frameSamples, 1) * frameSamples;
    // Dereferences `safe`, so call it only after testing the pointer.
    const auto isSafe = [safe](const ChunkToken& token) { return safe->contains(token.token); };

    // The tokens a window around the gap recovers, cleaned of repeats of its neighbours.
    const auto recover = [&](const std::vector<ChunkToken>& current, std::size_t i, int gapStart, int gapEnd, std::int64_t s0,
                             std::int64_t s1) -> std::vector<ChunkToken> {
        // The first window starts at the gap, the second is centred on it. The second is decoded
        // only if nothing usable survives from the first.
        for (const std::int64_t candidate : {s0, (s0 + s1) / 2 - window / 2}) {
            // Pulls the start back so the window ends within the recording, then up to 0 for a
            // recording shorter than the window, then down to a frame boundary. The division by
            // frameSamples for globalFrameOffset is therefore exact.
            const std::int64_t ws =
                std::max<std::int64_t>(0, std::min(totalSamples_ - window, candidate)) / frameSamples * frameSamples;
            const std::int64_t we = std::min(totalSamples_, ws + window);
            if (ws >= we) continue;

            std::vector<ChunkToken> found;
            std::vector<float> samples = read(ws, we);
            if (!samples.empty()) {
                const auto length = static_cast<int>(samples.size());
                // The input is padded with silence to the model's length, while `length` keeps the
                // count of real samples.
                if (samples.size() < static_cast<std::size_t>(maxModelSamples))
                    samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
                // Made anew for each window, so no decoder context carries over from another one.
                TdtDecoderState state = TdtDecoderState::make(decoderLayers);
                state.reset();
                TdtWindowOptions options;
                options.isLastChunk = ws + window >= totalSamples_;
                options.globalFrameOffset = static_cast<int>(ws / frameSamples);
                options.language = language;
                const int frames = static_cast<int>((length + frameSamples - 1) / frameSamples);
                const auto result = worker.executeMLInferenceWithTimings(samples, length, frames, state, options);
                found = chunkTokens(result).value_or(std::vector<ChunkToken>{});
            }
            // Keeps only frames strictly inside: a gap from 100 to 120 keeps 101 to 118. The rest
            // of the window covers speech that already has tokens.
            std::erase_if(found, [&](const ChunkToken& t) { return !(t.timestamp > gapStart && t.timestamp < gapEnd - 1); });

            // Looking past punctuation lets a repeated word be caught even when a comma stands
            // between it and the gap.
            const ChunkToken& left = anchor(current, i, -1, vocabulary);
            const ChunkToken& right = anchor(current, i + 1, +1, vocabulary);
            if (safe)
                while (!found.empty() && !isSafe(found.front())) found.erase(found.begin());
            while (!found.empty() && repeats(found.front(), left, vocabulary)) found.erase(found.begin());
            while (!found.empty() && repeats(found.back(), right, vocabulary)) found.pop_back();
            // Removing repeats may have exposed a new first token that is not safe, so the front
            // is checked again. This time leading punctuation goes as well.
            if (safe) {
                while (!found.empty()) {
                    const std::string* piece = pieceOf(vocabulary, found.front().token);
                    const bool punctuation = piece && !piece->empty() && PieceText::isPunctuationOnly(*piece);
                    if (isSafe(found.front()) && !punctuation) break;
                    found.erase(found.begin());
                }
            }
            if (!found.empty()) {
                logger_.info("Seam-gap repair: recovered " + std::to_string(found.size()) + " tokens in " +
                             seconds(gapStart * secondsPerEncoderFrame) + "\u2013" + seconds(gapEnd * secondsPerEncoderFrame) +
                             " gap");
                return found;
            }
        }
        return {};
    };

    // Gaps are known by their start frame, so one that was decoded is not decoded again in a later
    // pass, whatever the result.
    std::set<int> attempted;
    int attempts = 0;
    for (int pass = 0; pass < maxPasses; ++pass) {
        std::vector<ChunkToken> recovered;
        // `tokens` stays unchanged during the scan and finds are gathered apart, so `i` and the
        // anchors remain valid. Writing `i + 1 < size` also copes with an empty list. Audio before
        // the first token or after the last is not a gap here.
        for (std::size_t i = 0; i + 1 < tokens.size() && attempts < maxGapAttempts; ++i) {
            // A token with no duration still takes up one frame.
            const int gapStart = tokens[i].timestamp + std::max(tokens[i].duration, 1);
            const int gapEnd = tokens[i + 1].timestamp;
            if (gapEnd - gapStart < minGapFrames || attempted.contains(gapStart)) continue;
            const std::int64_t s0 = static_cast<std::int64_t>(gapStart) * frameSamples;
            const std::int64_t s1 = std::min(totalSamples_, static_cast<std::int64_t>(gapEnd) * frameSamples);
            // Half a second needs seven loud frames, as six make 0.48 s. Gaps skipped here use up
            // no attempt.
            if (s0 >= s1 || speechLikeSeconds(s0, s1, speechRmsThreshold) < 0.5) continue;
            attempted.insert(gapStart);
            ++attempts;
            const auto found = recover(tokens, i, gapStart, gapEnd, s0, s1);
            recovered.insert(recovered.end(), found.begin(), found.end());
        }
        if (recovered.empty()) return tokens;
        tokens.insert(tokens.end(), recovered.begin(), recovered.end());
        // The next pass compares neighbours, so the list must be in time order again. The stable
        // sort keeps the order of tokens that share a frame.
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    }
    return tokens;
}

} // namespace kelvane
