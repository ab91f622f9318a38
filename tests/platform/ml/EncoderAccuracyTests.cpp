// The accuracy table on the full-size generated encoder (24 layers, width 1024): slow, and
// skipped under the sanitizers, where the same paths run on the small encoder of ModelTests.
#include "tests/platform/ml/EncoderAccuracy.h"

namespace tolvek::ml::testing {
namespace {

TEST(MlEncoderAccuracy, FullSizeEncoderStaysWithinItsBoundsOnEveryPath) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "too slow under the sanitizers";
#endif
    // After 24 layers the quantised output is about 8.6e-3 from the fp32 one (1.2e-2 while
    // rows alike rounded alike), the fp32-activation paths 1e-6.
    checkEncoderAccuracy(modelgen::ConformerEncoderConfig{}, true);
}

} // namespace
} // namespace tolvek::ml::testing
