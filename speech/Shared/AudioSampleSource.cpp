/*
 * Copies a window of samples, moving a negative start to 0 and cutting the count at the end: with
 * 100 samples, offset 90 and count 20 copy 10.
 */
#include "speech/Shared/AudioSampleSource.h"

#include <algorithm>
#include <cstring>

namespace kelvane {

void AudioSampleSource::copyWindow(const float* samples, std::int64_t total, float* destination, std::int64_t offset,
                                   std::int64_t count) {
    if (count <= 0 || total <= 0) return;
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (start >= total) return;
    const std::int64_t copied = std::min(count, total - start);
    if (destination == samples + start) return;
    // memmove allows the destination to overlap the source.
    std::memmove(destination, samples + start, static_cast<std::size_t>(copied) * sizeof(float));
}

} // namespace kelvane
