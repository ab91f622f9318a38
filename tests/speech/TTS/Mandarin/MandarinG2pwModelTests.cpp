#include "support/MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using Labels = std::map<int, std::string>;

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    std::shared_ptr<MandarinG2pwModel> model(G2pwVariant variant) { return makeG2pwModel(dir_.path(), variant); }

private:
    tolvek::testing::TempDir dir_;
};

TEST_F(MandarinG2pwModelTest, ChoosesTheBestScoringCandidateOfEachTarget) {
    for (const G2pwVariant variant : {G2pwVariant::float32Logits, G2pwVariant::float64Logits}) {
        const auto g2pw = model(variant);
        // 行 prefers ㄏㄤˊ among its own readings (a higher score elsewhere does not count);
        // 好 ties, so its first candidate in catalogue order (ㄏㄠˋ, listed first) wins; 长
        // prefers ㄓㄤˇ. 你 has no candidates and is skipped.
        const Labels labels = g2pw->disambiguate({"你", "行", "好", "长"}, {1, 2, 3, 0});
        EXPECT_EQ(labels, (Labels{{1, "ㄏㄤˊ"}, {2, "ㄏㄠˋ"}, {3, "ㄓㄤˇ"}}));
    }
}

TEST_F(MandarinG2pwModelTest, SkipsTargetsWithoutRunningTheModel) {
    const auto g2pw = model(G2pwVariant::float32Logits);
    EXPECT_TRUE(g2pw->disambiguate({"行"}, {}).empty());
    EXPECT_TRUE(g2pw->disambiguate({"行", "你"}, {-1, 2, 7, 1}).empty());
    EXPECT_EQ(g2pw->model()->predictionCount(), 0u);

    // With 512 positions, only the first 510 characters can be decided.
    std::vector<std::string> chars(600, "你");
    chars[509] = "行";
    chars[510] = "行";
    EXPECT_EQ(g2pw->disambiguate(chars, {510, 509}), (Labels{{509, "ㄏㄤˊ"}}));
    EXPECT_EQ(g2pw->model()->predictionCount(), 1u);
}

TEST_F(MandarinG2pwModelTest, FailsOnMissingOrShortLogits) {
    const auto missing =
        thrownError<MandarinG2pwModel::InferenceError>([&] { model(G2pwVariant::withoutLogits)->disambiguate({"行"}, {0}); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
    EXPECT_EQ(std::string(missing->what()), "g2pW model output 'logits' is missing");

    // Five scores for six labels: 行's candidate ㄒㄧㄥˊ (index 3) could be read, but the
    // output does not describe the catalogue, so nothing of it is trusted.
    const auto short_ = thrownError<MandarinG2pwModel::InferenceError>([&] {
        model(G2pwVariant::shortLogits)->disambiguate({"好", "行"}, {0, 1});
    });
    ASSERT_TRUE(short_);
    EXPECT_EQ(short_->kind(), MandarinG2pwModel::InferenceError::Kind::shapeMismatch);
    EXPECT_EQ(std::string(short_->what()), "g2pW shape mismatch: expected at least 6 logits (one per label), got 5");
}

} // namespace
} // namespace kelvane::testing
