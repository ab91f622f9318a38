/*
 * Checks which thresholds VadConfig::validate accepts and the exact text that describes a
 * configuration.
 */
#include "speech/VAD/VadConfig.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace kelvane;
using tolvek::testing::ConfigRule;

TEST(VadConfig, ValidateNamesAThresholdThatIsNoProbability) {
    // Both ends of the range belong to it, so 0 and 1 pass while -0.1 and 1.5 are refused.
    VadConfig edges;
    edges.defaultThreshold = 0.0f;
    EXPECT_NO_THROW(edges.validate());
    edges.defaultThreshold = 1.0f;
    EXPECT_NO_THROW(edges.validate());
    // NaN has its own rule because ordered comparisons with it are false: a test for below 0 or
    // above 1 would let it through.
    tolvek::testing::expectRules<std::invalid_argument>(
        VadConfig::defaultConfig(), std::vector<ConfigRule<VadConfig>>{
                                        {"VadConfig.defaultThreshold", [](auto& c) { c.defaultThreshold = -0.1f; }},
                                        {"VadConfig.defaultThreshold", [](auto& c) { c.defaultThreshold = 1.5f; }},
                                        {"VadConfig.defaultThreshold", [](auto& c) { c.defaultThreshold = NAN; }},
                                    });
}

TEST(VadConfig, DescriptionNamesEverySetting) {
    EXPECT_EQ(VadConfig::defaultConfig().description(), "VadConfig(defaultThreshold=0.85, debugMode=false, computeUnits=3)");
}
