/*
 * Converts decoded ids into text, timed pieces and a confidence, and strips tokens repeated where
 * two windows join. Text and timings share normalizedTimingToken, so both turn word marks into
 * spaces alike. Deduplication pairs ids with frames, then asks SequenceMatcher for an overlap at
 * the join and, failing that, for a run near it. The functions keep no state between calls, but
 * the emission delay comes from the environment.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"

#include "platform/text/AsciiText.h"

#include "speech/ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "speech/Shared/ASRConstants.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace kelvane::TokenProcessing {

namespace {

using ASRConstants::secondsPerEncoderFrame;

// from_chars takes a minus sign but no plus, so the plus is removed by hand and "+-5" refused.
// Trailing characters, as in "3 ", and values beyond 64 bits give no result.
std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// max(0, frame - delay) in seconds; a delay far outside the frame range saturates.
double delayedStart(int frame, std::int64_t delay) {
    // With a delay of 1, frame 10 starts at 0.72 s and frame 0 stays at 0. If the subtraction
    // overflows, a negative delay saturates at the largest value and a positive one at 0.
    std::int64_t shifted = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(frame), delay, &shifted))
        shifted = delay < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return static_cast<double>(std::max<std::int64_t>(0, shifted)) * secondsPerEncoderFrame;
}

struct TimedToken {
    int id;
    int timestamp; // -1: unknown
};

// If the lists differ in length, no frame is used at all, since the pairing would be unreliable;
// tokens then match by id alone.
std::vector<TimedToken> timed(const std::vector<int>& ids, const std::optional<std::vector<int>>& timestamps) {
    std::vector<TimedToken> tokens;
    tokens.reserve(ids.size());
    const bool withFrames = timestamps && timestamps->size() == ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], withFrames ? (*timestamps)[i] : -1});
    return tokens;
}

} // namespace

// Unset and unreadable values both mean 1. A negative value is accepted and moves times later.
std::int64_t emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    return parseWholeInteger(value).value_or(1);
}

std::string normalizedTimingToken(std::string piece) {
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    // The mark shrinks to a single space at `at`, so the search goes on at the very next byte and
    // finds marks that stand side by side.
    for (auto at = piece.find(mark); at != std::string::npos; at = piece.find(mark, at + 1)) piece.replace(at, mark.size(), " ");
    return piece;
}

std::string convertTokensToText(const TokenVocabulary& vocabulary, const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids) {
        const auto entry = vocabulary.find(id);
        if (entry != vocabulary.end()) text += entry->second;
    }
    text = normalizedTimingToken(std::move(text));
    return std::string(tolvek::text::trimmed(text, " \t"));
}

// Empty text is blank; a malformed byte is not.
bool isBlankText(std::string_view text) {
    for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size());) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::vector<TokenTiming> createTokenTimings(const TokenVocabulary& vocabulary, const std::vector<int>& ids,
                                            const std::vector<int>& timestamps, const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations) {
    if (ids.empty() || timestamps.size() != ids.size() || confidences.size() != ids.size()) return {};
    const bool durationsKnown = !tokenDurations.empty();
    // A shorter duration list cuts the result: five ids with three durations give three timings.
    // Surplus durations are ignored.
    const std::size_t count = durationsKnown ? std::min(ids.size(), tokenDurations.size()) : ids.size();

    struct Entry {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back({ids[i], timestamps[i], confidences[i], durationsKnown ? tokenDurations[i] : 0});
    // Each entry carries its id, confidence and duration along, so sorting cannot separate them.
    // Tokens on the same frame keep their decoded order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    // Read once, so all timings of this list share one shift.
    const std::int64_t delay = emissionDelayFrames();
    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const double start = delayedStart(entry.frame, delay);
        double end = 0;
        // A known duration decides the end: frame 10 lasting 3 frames with delay 1 runs from 0.72
        // to 0.96 s. A zero duration falls through to the next token's start, and the last token
        // gets one frame. Each of these ends lies at least one frame after the start.
        if (durationsKnown && entry.duration > 0)
            end = start + std::max(secondsPerEncoderFrame, entry.duration * secondsPerEncoderFrame);
        else if (i + 1 < entries.size()) end = std::max(delayedStart(entries[i + 1].frame, delay), start + secondsPerEncoderFrame);
        else end = start + secondsPerEncoderFrame;
        end = std::max(end, start + 0.001);

        const auto piece = vocabulary.find(entry.id);
        // An unknown id stays visible as "token_7", whereas convertTokensToText drops it.
        std::string text = piece != vocabulary.end() ? piece->second : "token_" + std::to_string(entry.id);
        timings.push_back({normalizedTimingToken(std::move(text)), entry.id, start, end, entry.confidence});
    }
    return timings;
}

float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences, const AppLogger& logger) {
    if (isEmpty) return ASRConstants::minConfidence;
    // Past this check tokenCount equals a non-zero size, so the division below is sound.
    if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (const float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, std::vector<int> current, int maxOverlap,
                                                 const std::optional<std::vector<int>>& previousTimestamps,
                                                 std::optional<std::vector<int>> currentTimestamps, int frameTolerance,
                                                 int boundarySearchFrames, const AppLogger& logger) {
    int punctuationRemoved = 0;
    // Removes one mark at most, by id and without comparing frames. This comes first because the
    // matching below works on what is left.
    if (!previous.empty() && !current.empty() && previous.back() == current.front()) {
        const auto& marks = ASRConstants::punctuationTokens;
        if (std::find(marks.begin(), marks.end(), current.front()) != marks.end()) {
            current.erase(current.begin());
            // The frames must shrink along with the ids; otherwise timed() would see unequal
            // lengths and discard them all.
            if (currentTimestamps && !currentTimestamps->empty()) currentTimestamps->erase(currentTimestamps->begin());
            punctuationRemoved = 1;
        }
    }

    const auto left = timed(previous, previousTimestamps);
    const auto right = timed(current, currentTimestamps);
    // A token without a frame matches on its id alone. The difference is taken in 64 bits so that
    // it cannot overflow.
    const auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return std::abs(static_cast<std::int64_t>(a.timestamp) - b.timestamp) <= frameTolerance;
    };
    const auto dropHead = [&](int count) {
        return std::vector<int>(current.begin() + std::min<std::ptrdiff_t>(count, static_cast<std::ptrdiff_t>(current.size())),
                                current.end());
    };

    // With an overlap of 2, a current list of [6, 7, 8] becomes [8]. The count reported includes
    // the mark removed above.
    if (const auto overlap = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matcher)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(overlap->length));
        return {dropHead(overlap->length), overlap->length + punctuationRemoved};
    }
    const int searchLength = std::min(static_cast<int>(previous.size()), 15);
    if (const auto match = SequenceMatcher::findBoundedSubstringMatch(left, right, searchLength, boundarySearchFrames, matcher)) {
        // Tokens ahead of the run go too: a run of 3 starting at index 2 removes 5.
        const int removed = match->rightStartIndex + match->length;
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) + " at currStart=" +
                     std::to_string(match->rightStartIndex) + " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        return {dropHead(removed), removed + punctuationRemoved};
    }
    // Without a match the list may still be one mark shorter, and the count says so.
    return {std::move(current), punctuationRemoved};
}

} // namespace kelvane::TokenProcessing
