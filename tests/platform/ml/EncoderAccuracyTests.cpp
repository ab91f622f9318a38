// The accuracy table on the full-size generated encoder (24 layers, width 1024): slow, and
// skipped under the sanitizers, where the same paths run on the small encoder of ModelTests.
#include "tests/platform/ml/EncoderAccuracy.h"

namespace tolvek::ml::testing {
namespace {

TEST(MlEncoderAccuracy, FullSizeEncoderStaysWithinItsBoundsOnEveryPath) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "too slow under the sanitizers";
#endif
    checkEncoderAccuracy(modelgen::ConformerEncoderConfig{}, true);
}

} // namespace
} // namespace tolvek::ml::testing
