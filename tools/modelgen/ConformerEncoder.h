#pragma once

#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>

namespace tolvek::modelgen {

// A FastConformer speech encoder with random weights, the shape of the recognizer's
// encoder: mel features [1, melBins, frames] float32 and "mel_length" [1] int32 in,
// "encoder" [1, dModel, frames/8] float32 and "encoder_length" [1] int32 out. 8x
// subsampling by three stride-2 convolutions (the second and third depthwise-separable),
// then conformer layers (half-step feed-forward, relative-position self-attention,
// convolution module with a depthwise kernel, second feed-forward, layer norm).
struct ConformerEncoderConfig {
    int layers = 24;
    int dModel = 1024;
    int heads = 8;
    int ffDim = 4096;
    int convKernel = 9;
    int melBins = 128;
    int frames = 1501;
    int subsamplingChannels = 256;
    WeightStorage storage = WeightStorage::int8;
    std::uint64_t seed = 1;
};

struct ConformerEncoderInfo {
    double flops = 0; // multiply-adds counted as two operations
    int outputFrames = 0;
};

ConformerEncoderInfo buildConformerEncoder(ModelBuilder& builder, const ConformerEncoderConfig& config);

} // namespace tolvek::modelgen
