/*
 * Pins which encoder settings are accepted, what a refusal names and how the default settings
 * print. The rules are tried on the configuration alone first, then through the builder, which
 * must refuse a bad one itself.
 */
#include "tests/support/ConfigRules.h"
#include "tools/modelgen/ConformerEncoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvek {
namespace {

using modelgen::ConformerEncoderConfig;

TEST(ConformerEncoderConfig, ValidateNamesTheFieldNoEncoderCanBeBuiltWith) {
    // The smallest values still accepted: no layers, one frame, a kernel of 1, and a width of 3
    // over 3 heads, which leaves 1 per head.
    ConformerEncoderConfig edges;
    edges.layers = 0;
    edges.dModel = 3;
    edges.heads = 3;
    edges.convKernel = 1;
    edges.frames = 1;
    EXPECT_NO_THROW(edges.validate());
    // Each rule changes one field of the defaults, so the refusal can come only from that field.
    // With 3 heads both numbers are positive, but 1024 leaves a remainder of 1. The kernel has two
    // entries: 8 is even, -1 is odd but negative.
    tolvek::testing::expectRules<std::invalid_argument>(
        ConformerEncoderConfig{}, std::vector<tolvek::testing::ConfigRule<ConformerEncoderConfig>>{
                                      {"ConformerEncoderConfig.layers", [](auto& c) { c.layers = -1; }},
                                      {"ConformerEncoderConfig.dModel", [](auto& c) { c.dModel = 0; }},
                                      {"ConformerEncoderConfig.heads", [](auto& c) { c.heads = 0; }},
                                      {"ConformerEncoderConfig.dModel must be a multiple of heads", [](auto& c) { c.heads = 3; }},
                                      {"ConformerEncoderConfig.ffDim", [](auto& c) { c.ffDim = 0; }},
                                      {"ConformerEncoderConfig.convKernel", [](auto& c) { c.convKernel = 8; }},
                                      {"ConformerEncoderConfig.convKernel", [](auto& c) { c.convKernel = -1; }},
                                      {"ConformerEncoderConfig.melBins", [](auto& c) { c.melBins = 0; }},
                                      {"ConformerEncoderConfig.frames", [](auto& c) { c.frames = 0; }},
                                      {"ConformerEncoderConfig.subsamplingChannels", [](auto& c) { c.subsamplingChannels = 0; }},
                                  });
    modelgen::ModelBuilder builder;
    ConformerEncoderConfig broken;
    broken.convKernel = 4;
    EXPECT_THROW(modelgen::buildConformerEncoder(builder, broken), std::invalid_argument) << "checked before any weight is written";
}

TEST(ConformerEncoderConfig, DescriptionNamesEverySetting) {
    // The literal fixes the default values as well as the format, so changing either means
    // changing this text.
    EXPECT_EQ(ConformerEncoderConfig{}.description(),
              "ConformerEncoderConfig(layers=24, dModel=1024, heads=8, ffDim=4096, convKernel=9, melBins=128, frames=1501, "
              "subsamplingChannels=256, storage=2, seed=1)");
}

} // namespace
} // namespace tolvek
