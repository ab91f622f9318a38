#pragma once

#include <cstdint>

namespace tolvek::engine {

// How many leading frames two tracks must drop to start at the same host-clock instant.
namespace Aligner {

struct Drops {
    std::int64_t dropA = 0;
    std::int64_t dropB = 0;
    bool operator==(const Drops&) const = default;
};

// The track that started earlier drops its lead, rounded to the nearest frame (halves
// away from zero); the later one drops nothing. No drop for a lead under one frame, a
// rate that is not positive, or a host clock without a time base.
Drops framesToDrop(std::uint64_t firstHostTimeA, std::uint64_t firstHostTimeB, double sampleRate);

} // namespace Aligner

} // namespace tolvek::engine
