/*
 * Holds the padded encoder lengths and picks the shortest that fits, which relies on their
 * ascending order: 300 frames give 512.
 */
#include "speech/ASR/Paraformer/ParaformerConfig.h"

namespace kelvane {

const std::array<int, 5>& ParaformerConfig::encoderBuckets() {
    static const std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
    return buckets;
}

int ParaformerConfig::pickEncoderBucket(int frames) {
    for (const int bucket : encoderBuckets())
        if (bucket >= frames) return bucket;
    return encoderBuckets().back();
}

} // namespace kelvane
