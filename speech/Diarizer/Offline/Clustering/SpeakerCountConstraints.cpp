/*
 * Reduces an optional exact count and optional bounds to one pair with 1 ≤ min ≤ max, where an
 * exact count overrides both bounds.
 */
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include "speech/Shared/AppLogger.h"

#include <algorithm>
#include <string>

namespace kelvane {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers) {
    static const AppLogger logger("SpeakerCountConstraints");
    int64_t lower = numSpeakers ? *numSpeakers : (minSpeakers ? *minSpeakers : 1);
    int64_t upper = numSpeakers ? *numSpeakers : (maxSpeakers ? *maxSpeakers : numEmbeddings);
    // The floor of 1 is applied last, so zero embeddings still give 1. With 5 embeddings, minimum
    // 8 and maximum 3, lower becomes 5 and upper 3, and both end as 3.
    lower = std::max<int64_t>(1, std::min(lower, numEmbeddings));
    upper = std::max<int64_t>(1, std::min(upper, numEmbeddings));
    if (lower > upper) {
        logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                       "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    // Bounds that merely meet after clamping also set the exact count, as with a single embedding.
    if (lower == upper) result.numSpeakers = lower;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    logger.debug(
        "Resolved constraints: numSpeakers=" + (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
        ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

} // namespace kelvane
