/*
 * Gathers the energy of incoming samples and turns it into one level per reading. add() sums
 * squares in locals and merges them under the lock; takeSnapshot() copies and clears the same
 * three fields in one locked step, so a block is never split or counted twice between readings.
 */
#include "engine/Capture/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace tolvek::engine {

void LevelMeter::add(const float* samples, std::int64_t count) {
    if (count <= 0 || !samples) return;
    double sum = 0;
    bool nonzero = false;
    for (std::int64_t i = 0; i < count; ++i) {
        const double x = std::isfinite(samples[i]) ? double(samples[i]) : 1.0;
        sum += x * x;
        nonzero |= samples[i] != 0.0f;
    }
    std::lock_guard guard(lock_);
    sumOfSquares_ += sum;
    sampleCount_ += count;
    containsNonzero_ = containsNonzero_ || nonzero;
}

LevelSnapshot LevelMeter::takeSnapshot() {
    double sum;
    std::int64_t count;
    bool nonzero;
    {
        std::lock_guard guard(lock_);
        sum = sumOfSquares_;
        count = sampleCount_;
        nonzero = containsNonzero_;
        sumOfSquares_ = 0;
        sampleCount_ = 0;
        containsNonzero_ = false;
    }
    double dbfs = LevelSnapshot::floorDbfs;
    // A constant 0.1 has a mean square of 0.01 and reads as about -20 dBFS; an empty or all-zero
    // span skips the logarithm and stays at the floor.
    if (count >= 1) {
        const double mean = sum / double(count);
        // With the floor first, std::max also gives the floor for a level that is not a number.
        if (mean > 0) dbfs = std::max(LevelSnapshot::floorDbfs, 20.0 * std::log10(std::sqrt(mean)));
    }
    return {dbfs, count, nonzero};
}

void LevelMeter::reset() {
    std::lock_guard guard(lock_);
    sumOfSquares_ = 0;
    sampleCount_ = 0;
    containsNonzero_ = false;
}

} // namespace tolvek::engine
