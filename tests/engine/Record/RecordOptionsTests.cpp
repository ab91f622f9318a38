/*
 * Checks that both option structs reject unusable values with std::invalid_argument and describe
 * themselves in a fixed text. Each test starts from a valid set and hands expectRules a table that
 * pairs a field's name with a lambda that spoils that field.
 */
#include "engine/CommandArguments.h"
#include "engine/Record/RecordOptions.h"
#include "engine/Record/Recorder.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace tolvek::engine {
namespace {

TEST(RecordOptions, ValidateNamesWhatARecordingCannotUse) {
    RecordOptions valid;
    valid.directory = "/m";
    // Zero is the lowest debounce in use here; the table below starts its bad values under it.
    valid.autoSwitchDebounceS = 0.0;
    valid.excludedBundleIDs = {"us.zoom.Zoom"};
    // NaN has its own row because every ordered comparison with it is false, so a check for "less
    // than zero" would let it pass. The empty bundle ID is added behind a good one, so the first
    // entry alone does not decide.
    tolvek::testing::expectRules<std::invalid_argument>(
        valid, std::vector<tolvek::testing::ConfigRule<RecordOptions>>{
                   {"RecordOptions.autoSwitchDebounceS", [](auto& o) { o.autoSwitchDebounceS = -1.0; }},
                   {"RecordOptions.autoSwitchDebounceS", [](auto& o) { o.autoSwitchDebounceS = NAN; }},
                   {"RecordOptions.autoSwitchDebounceS", [](auto& o) { o.autoSwitchDebounceS = INFINITY; }},
                   {"RecordOptions.excludedBundleIDs", [](auto& o) { o.excludedBundleIDs.push_back(""); }},
               });
    const auto parsed = recordArguments({"record", "--out", "/m", "--input", "A", "--exclude", "x"});
    // Fatal, because the next check dereferences the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->description(), "RecordOptions(directory=/m, scratchDirectory=none, diagnostics=false, preferredInputUIDs=[A], "
                                     "autoSwitchInput=false, autoSwitchDebounceS=3.0, excludedBundleIDs=[x])");
}

TEST(RecorderOptions, ValidateNamesWhatARecordingCannotUse) {
    Recorder::Options valid;
    // Only the directory is set, so the defaults must pass, including both refresh operations.
    valid.directory = "/m";
    tolvek::testing::expectRules<std::invalid_argument>(
        valid,
        std::vector<tolvek::testing::ConfigRule<Recorder::Options>>{
            {"Recorder::Options.directory", [](auto& o) { o.directory.clear(); }},
            {"Recorder::Options.autoSwitchDebounceS", [](auto& o) { o.autoSwitchDebounceS = -0.5; }},
            {"Recorder::Options.excludedBundleIDs", [](auto& o) { o.excludedBundleIDs = {""}; }},
            {"Recorder::Options.micRefreshOperations.inputDevices", [](auto& o) { o.micRefreshOperations.inputDevices = nullptr; }},
            {"Recorder::Options.micRefreshOperations.defaultInputDevice",
             [](auto& o) { o.micRefreshOperations.defaultInputDevice = nullptr; }},
        });
    valid.scratchDirectory = "/s";
    // A callback has no text of its own, so the description shows only set or none.
    valid.trackHealthSink = [](const protocol::TrackHealthEvent&) {};
    EXPECT_EQ(valid.description(), "Recorder::Options(directory=/m, scratchDirectory=/s, diagnostics=false, preferredInputUIDs=[], "
                                   "autoSwitchInput=false, autoSwitchDebounceS=3.0, excludedBundleIDs=[], "
                                   "micRefreshOperations=[inputDevices, defaultInputDevice], micChangedSink=none, "
                                   "trackHealthSink=set)");
}

} // namespace
} // namespace tolvek::engine
