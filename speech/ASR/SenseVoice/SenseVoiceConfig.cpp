/*
 * Picks the smallest sufficient bucket, relying on `buckets` being in ascending order.
 */
#include "speech/ASR/SenseVoice/SenseVoiceConfig.h"

namespace kelvane {

int SenseVoiceConfig::pickBucket(int frames) {
    for (const int bucket : buckets)
        if (bucket >= frames) return bucket;
    return buckets.back();
}

} // namespace kelvane
