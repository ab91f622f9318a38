/*
 * Checks vector normalisation and log-sum-exp on small inputs with known answers, including zero,
 * empty and very large ones.
 */
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvane;

TEST(VDSPOperations, NormalizeAndLogSumExp) {
    const auto unit = VDSPOperations::l2Normalize({3, 4});
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    EXPECT_EQ(VDSPOperations::l2Normalize({0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
    // exp(1000) overflows a float, so the largest value has to be taken out before exponentiating.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000.0f + std::log(2.0f));
    EXPECT_EQ(VDSPOperations::logSumExp({}), -INFINITY);
}
