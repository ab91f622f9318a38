#pragma once

#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>
#include <string>

namespace tolvek::modelgen {

// A FastConformer speech encoder with random weights, the shape of the recognizer's
// encoder: mel features [1, melBins, frames] float32 and "mel_length" [1] int32 in,
// "encoder" [1, dModel, frames/8] float32 and "encoder_length" [1] int32 out. 8x
// subsampling by three stride-2 convolutions (the second and third depthwise-separable),
// then conformer layers (half-step feed-forward, relative-position self-attention,
// convolution module with a depthwise kernel, second feed-forward, layer norm).
struct ConformerEncoderConfig {
    int layers = 24;                             // conformer layers after the subsampling
    int dModel = 1024;                           // width of one encoder frame
    int heads = 8;                               // attention heads; each takes dModel / heads values
    int ffDim = 4096;                            // hidden width of the feed-forward modules
    int convKernel = 9;                          // depthwise kernel of the convolution module, odd
    int melBins = 128;                           // mel features per input frame
    int frames = 1501;                           // mel frames of the input
    int subsamplingChannels = 256;               // channels of the stride-2 convolutions
    WeightStorage storage = WeightStorage::int8; // how the large weights are written
    std::uint64_t seed = 1;                      // of the random weights

    // Throws std::invalid_argument naming the first field no encoder can be built with: a
    // negative layer count, a width, head count, feed-forward width, mel bin, frame or
    // channel count below 1, a width the heads do not divide, or an even or non-positive
    // kernel (the convolution keeps the frame count only with an odd one).
    void validate() const;
    // One line for logs; the weight storage as its raw value.
    std::string description() const;
};

struct ConformerEncoderInfo {
    double flops = 0; // multiply-adds counted as two operations
    int outputFrames = 0;
};

// Checks the configuration first (ConformerEncoderConfig::validate).
ConformerEncoderInfo buildConformerEncoder(ModelBuilder& builder, const ConformerEncoderConfig& config);

} // namespace tolvek::modelgen
