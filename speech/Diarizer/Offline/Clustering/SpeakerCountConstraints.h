#pragma once

#include <cstdint>
#include <optional>

namespace kelvane {

// Consistent speaker-count bounds for one recording.
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers; // present only when the bounds are equal
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    // Turns the configured exact count and bounds into bounds within [1, numEmbeddings]
    // (both 1 when there are no embeddings); a minimum above the maximum is lowered to it
    // with a warning.
    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

} // namespace kelvane
