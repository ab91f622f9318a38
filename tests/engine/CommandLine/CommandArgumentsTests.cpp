/*
 * Checks how the argument lists of four subcommands become option structures, calling the parsers
 * directly without starting the engine. Each list begins with the subcommand's name, and each
 * parser returns an optional that is empty when the arguments are refused. The parsers differ in
 * how they treat repeated and unknown options, so the cases pin those rules for each one
 * separately.
 */
#include "engine/CommandArguments.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;

TEST(CommandArguments, RecordTakesTheFirstOutAndCollectsItsOptions) {
    // The first `--out` wins, so "/m2" is dropped, while repeated `--input` and `--exclude` values
    // add up in the order given. The unknown option is skipped and does not make the parse fail.
    auto options = recordArguments({"record", "--input", "A", "--out", "/m1", "--exclude", "us.zoom.Zoom", "--out", "/m2", "--scratch",
                                    "/s", "--input", "B", "--debug", "--unknown", "--exclude", "com.x"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->directory, "/m1");
    EXPECT_EQ(options->scratchDirectory, "/s");
    EXPECT_EQ(options->preferredInputUIDs, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(options->excludedBundleIDs, (std::vector<std::string>{"us.zoom.Zoom", "com.x"}));
    EXPECT_TRUE(options->diagnostics);
    EXPECT_FALSE(options->autoSwitchInput);
    // No debounce option was given, so this is the default.
    EXPECT_EQ(options->autoSwitchDebounceS, 3.0);

    auto plain = recordArguments({"record", "--out", "rel/dir", "--auto-switch-input"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->directory, "rel/dir");
    EXPECT_FALSE(plain->scratchDirectory);
    EXPECT_FALSE(plain->diagnostics);
    EXPECT_TRUE(plain->autoSwitchInput);
}

TEST(CommandArguments, SettleSplitsDestinationsAtTheFirstEqualsSign) {
    // A later `--dest` with the same id replaces the earlier one, so "a" ends as "/later".
    // "=/empty-id" splits into an empty id and its path, and is kept.
    auto settle = settleArguments(
        {"settle", "/root", "--dest", "a=/x=y", "--dest", "=/empty-id", "--only", "a", "--dest", "a=/later", "--only", "--b"});
    ASSERT_TRUE(settle);
    EXPECT_EQ(settle->scratchRoot, "/root");
    EXPECT_EQ(settle->destinations, (std::map<std::string, std::string>{{"a", "/later"}, {"", "/empty-id"}}));
    EXPECT_EQ(settle->only, "--b"); // values are not tested for a leading "--"

    // Parsed alone because the repeated id above hides this value: "a=/x=y" gives id "a" and path
    // "/x=y", with the second equals sign left in the path.
    auto first = settleArguments({"settle", "/root", "--dest", "a=/x=y"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->destinations.at("a"), "/x=y");
    EXPECT_FALSE(first->only);
}

TEST(CommandArguments, MicControlAcceptsOnlyItsOptionsAndTheirValues) {
    auto withFixture = micControlArguments({"mic-control", "--input", "A", "--fixture-mic-mute", "A", "--input", "B"});
    ASSERT_TRUE(withFixture);
    // The "A" after `--fixture-mic-mute` belongs to that option; otherwise the list would be A, A,
    // B.
    EXPECT_EQ(withFixture->preferredInputUIDs, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(withFixture->fixture);

    auto none = micControlArguments({"mic-control"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->preferredInputUIDs.empty());
    EXPECT_FALSE(none->fixture);

    // "C" follows a complete option and value pair, so it stands alone and the whole list is
    // refused.
    EXPECT_FALSE(micControlArguments({"mic-control", "--input", "A", "C"}));
}

TEST(CommandArguments, ModelsSelectionAndMode) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::pair<std::vector<ModelSelection>, ModelMode>> expected;
    };
    using S = ModelSelection;
    using M = ModelMode;
    // Without `--only` both models are selected, and without a mode the result is verify. The last
    // `--only` wins, but a repeated mode is refused. `--force` needs `--only`: alone it is
    // refused, with "diarizer" it is accepted. Model names are case-sensitive, so "Asr" fails.
    const Case cases[] = {
        {{"models"}, {{{S::asr, S::diarizer}, M::verify}}},
        {{"models", "--missing"}, {{{S::asr, S::diarizer}, M::missing}}},
        {{"models", "--only", "diarizer", "--force"}, {{{S::diarizer}, M::force}}},
        {{"models", "--only", "asr", "--only", "diarizer"}, {{{S::diarizer}, M::verify}}},
        {{"models", "--verify", "--only", "asr"}, {{{S::asr}, M::verify}}},
        {{"models", "--force"}, std::nullopt},
        {{"models", "--verify", "--verify"}, std::nullopt},
        {{"models", "--only"}, std::nullopt},
        {{"models", "--only", "Asr"}, std::nullopt},
        {{"models", "--quiet"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = modelsArguments(c.args);
        // Stops at a mismatch, so below this line `result` and `expected` are either both set or
        // both empty.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.args.size();
        if (!result) continue;
        EXPECT_EQ(result->selection, c.expected->first);
        EXPECT_EQ(result->mode, c.expected->second);
    }
}
