/*
 * Checks how the manager's options validate themselves and how they print. One test starts from
 * valid options and, for each rule, clears a single function that the rule names by its full path.
 * The other compares the printed line of untouched options with one where all five parts were set.
 * No manager is built and nothing is loaded.
 */
#include "speech/TTS/KokoroAne/KokoroAneManagerOptions.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvane {
namespace {

using tolvek::testing::ConfigRule;
using Options = KokoroAneManagerOptions;

TEST(KokoroAneManagerOptions, ValidateNamesASeamWithoutAFunctionBehindIt) {
    Options own;
    // The resource rules write through o.resources, so it must hold a value before they run. In
    // default options it is unset, which the last check below accepts.
    own.resources = KokoroAneResources::standard();
    tolvek::testing::expectRules<std::invalid_argument>(
        own,
        std::vector<ConfigRule<Options>>{
            {"KokoroAneManagerOptions.grammar.normalize", [](auto& o) { o.grammar.normalize = nullptr; }},
            {"KokoroAneManagerOptions.grammar.freeString", [](auto& o) { o.grammar.freeString = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureModels", [](auto& o) { o.resources->ensureModels = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureVoicePack", [](auto& o) { o.resources->ensureVoicePack = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureMandarinG2P", [](auto& o) { o.resources->ensureMandarinG2P = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureMandarinJiebaHmm",
             [](auto& o) { o.resources->ensureMandarinJiebaHmm = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureMandarinG2pw", [](auto& o) { o.resources->ensureMandarinG2pw = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureG2PAssets", [](auto& o) { o.resources->ensureG2PAssets = nullptr; }},
            {"KokoroAneManagerOptions.resources.ensureEnglishLexicon", [](auto& o) { o.resources->ensureEnglishLexicon = nullptr; }},
        });
    EXPECT_NO_THROW(Options{}.validate()) << "unset resources and G2P seams fall back to the package's own";
}

TEST(KokoroAneManagerOptions, DescriptionTellsOwnSeamsFromReplacedOnes) {
    EXPECT_EQ(Options{}.description(), "KokoroAneManagerOptions(platformVersion=none, resources=standard, loadEnglishG2P=standard, "
                                       "englishFallback=standard, grammar=standard)");
    Options replaced;
    replaced.platformVersion = KokoroAnePlatformVersion{26, 4};
    // A set value prints as custom even when it is the standard one: the description tells set
    // from unset and does not compare contents.
    replaced.resources = KokoroAneResources::standard();
    replaced.loadEnglishG2P = [] {};
    replaced.englishFallback = [](const std::string&) { return std::nullopt; };
    // One changed function is enough to print grammar=custom. validate() would refuse this null,
    // yet description() still has to work on such options.
    replaced.grammar.freeString = nullptr;
    EXPECT_EQ(replaced.description(), "KokoroAneManagerOptions(platformVersion=26.4, resources=custom, loadEnglishG2P=custom, "
                                      "englishFallback=custom, grammar=custom)");
}

} // namespace
} // namespace kelvane
