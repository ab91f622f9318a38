/*
 * Tests TextNormalizer in a program that has no normalisation library linked in: text passes
 * through and rule calls do nothing. The last test starts this same program again with a preloaded
 * library that defines some of the expected names. The child test prints what the binding made of
 * them, and the parent checks its output and error text.
 */
#include "speech/ITN/TextNormalizer.h"
#include "tests/support/Subprocess.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvane {
namespace {

TEST(TextNormalizerWithoutLibrary, PassesEverythingThrough) {
    // One shared instance serves the whole test; the next line checks that repeated calls return
    // the same object.
    TextNormalizer& n = TextNormalizer::shared();
    EXPECT_EQ(&n, &TextNormalizer::shared());
    EXPECT_FALSE(n.isNativeAvailable());
    EXPECT_FALSE(n.isTnAvailable());
    EXPECT_EQ(n.version(), std::nullopt);
    EXPECT_EQ(n.ruleCount(), 0);
    EXPECT_FALSE(n.removeRule("x"));
    n.addRule("a", "b");
    n.clearRules();
    // The inputs cover a double space, ambiguous words and a private-use character, which would
    // show any masking or space collapsing done without a library.
    for (const std::string t : {"", "twenty three  period dash", "period", "\xEE\x80\x80 plus"}) {
        EXPECT_EQ(n.normalize(t), t);
        EXPECT_EQ(n.normalizeSentence(t), t);
        EXPECT_EQ(n.normalizeSentence(t, 3), t);
        EXPECT_EQ(n.tnNormalize(t), t);
        EXPECT_EQ(n.tnNormalizeSentence(t), t);
    }
    ASRResult r;
    r.text = "twenty three";
    r.performanceMetrics = ASRPerformanceMetrics{};
    // The metrics survive because the text did not change.
    EXPECT_TRUE(n.normalize(r).performanceMetrics.has_value());
}

TEST(TextNormalizerWithoutLibrary, StoredDefaults) {
    TextNormalizer n;
    EXPECT_EQ(n.logger().subsystem(), "Kelvane");
    EXPECT_EQ(n.logger().category(), "ITN");
    EXPECT_EQ(TextNormalizer::ambiguousWords(),
              (std::set<std::string>{"period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"}));
}

// Runs in the child only: reports what the binding made of the preloaded definitions.
TEST(TextNormalizerWithoutLibrary, PreloadChild) {
    if (!std::getenv("ITN_PRELOAD_CHILD")) GTEST_SKIP() << "runs as the child of RefusesDefinitionsFromAPreloadedLibrary";
    TextNormalizer n;
    // The parent searches for this exact format. Had the preloaded function been called, the text
    // would read "hijacked" instead of "one".
    std::printf("available=%d text=%s\n", int(n.isNativeAvailable()), n.normalize("one").c_str());
}

TEST(TextNormalizerWithoutLibrary, RefusesDefinitionsFromAPreloadedLibrary) {
    tolvek::testing::RunOptions options;
    options.environment["LD_PRELOAD"] = tolvek::testing::binaryDir() + "/tests/speech/ITN/libitn_preload_library.so";
    options.environment["ITN_PRELOAD_CHILD"] = "1";
    // The preloaded library comes before the sanitizer runtime in the sanitizer build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is joined with a colon; with none set, no
    // leading colon is added.
    options.environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
    options.timeoutSeconds = 120;
    // Runs the same executable again, with a filter that selects the child test only.
    const auto r =
        tolvek::testing::runProcess("/proc/self/exe", {"--gtest_filter=TextNormalizerWithoutLibrary.PreloadChild"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Exit code 0 alone proves little, since a skipped test also exits with 0. The printed line
    // shows that the child's body ran.
    EXPECT_NE(r.out.find("available=0 text=one"), std::string::npos) << r.out;
    // The preloaded library reports version "1.0", which the binding otherwise accepts, so this
    // message ties the refusal to where the names came from.
    EXPECT_NE(r.err.find("another loaded object"), std::string::npos) << r.err;
}

} // namespace
} // namespace kelvane
