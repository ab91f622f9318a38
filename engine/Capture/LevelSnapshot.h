#pragma once

#include <cstdint>

namespace tolvek::engine {

// What a level meter held when it was read: the level in dBFS (floor -160), how many
// samples it saw and whether any of them was not 0.
struct LevelSnapshot {
    static constexpr double floorDbfs = -160;

    double dbfs = floorDbfs;
    std::int64_t sampleCount = 0;
    bool containsNonzero = false;
};

} // namespace tolvek::engine
