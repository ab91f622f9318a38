#pragma once

#include "engine/Capture/LevelSnapshot.h"

#include <cstdint>
#include <mutex>

namespace tolvek::engine {

// The energy of one track since it was last read. Fed by a capture thread, read four
// times a second by the recorder; the lock is held only for three field updates.
class LevelMeter {
public:
    // Adds `count` samples. A sample that is not a finite number counts as full scale
    // (and as not 0), so a broken buffer shows as loud rather than making the level vanish.
    void add(const float* samples, std::int64_t count);
    // Returns the level since the last snapshot or reset and empties the meter.
    LevelSnapshot takeSnapshot();
    // Empties the meter.
    void reset();

private:
    std::mutex lock_;
    double sumOfSquares_ = 0;
    std::int64_t sampleCount_ = 0;
    bool containsNonzero_ = false;
};

} // namespace tolvek::engine
