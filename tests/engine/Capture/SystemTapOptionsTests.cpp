/*
 * Checks which option value the tap refuses and how its options are written out as text.
 */
#include "engine/Capture/SystemTap.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvek::engine {
namespace {

using Options = SystemTap::Options;

TEST(SystemTapOptions, ValidateNamesAnEmptyExcludedIdentifier) {
    Options valid;
    // Starts from a non-empty identifier, so the empty one appended below is the only thing to
    // object to.
    valid.excludedBundleIDs = {"us.zoom.Zoom"};
    tolvek::testing::expectRules<std::invalid_argument>(
        valid, std::vector<tolvek::testing::ConfigRule<Options>>{
                   {"SystemTap::Options.excludedBundleIDs", [](auto& o) { o.excludedBundleIDs.push_back(""); }},
               });
}

TEST(SystemTapOptions, DescriptionNamesEverySetting) {
    Options options;
    options.excludedBundleIDs = {"a", "b"};
    // One callback is set so that both "set" and "none" appear in the text.
    options.onError = [](const std::string&, bool) {};
    EXPECT_EQ(options.description(),
              "SystemTap::Options(diagnostics=false, excludedBundleIDs=[a, b], onRebuild=none, onTapFormat=none, "
              "onError=set, onOutputRoute=none)");
}

} // namespace
} // namespace tolvek::engine
