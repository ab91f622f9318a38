#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

namespace kelvane {

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

UnifiedConfig UnifiedConfig::withChunk(int chunkFrames, int rightFrames) {
    return UnifiedConfig{70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10};
}

} // namespace kelvane
