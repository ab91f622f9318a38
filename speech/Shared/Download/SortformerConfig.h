#pragma once

#include "speech/Shared/Download/ModelNames.h"

#include <optional>

namespace kelvane {

// Settings of the streaming Sortformer diarizer: the fields that decide which model
// bundle it needs, and the presets each bundle was built for.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int subsamplingFactor = 8;
    int chunkLen = 6;           // encoder frames per chunk
    int chunkLeftContext = 1;   // encoder frames
    int chunkRightContext = 7;  // encoder frames
    int fifoLen = 40;
    int spkcacheLen = 188;

    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();
};

} // namespace kelvane
