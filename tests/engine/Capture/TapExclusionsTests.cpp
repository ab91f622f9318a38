/*
 * Checks three steps of leaving applications out of a system tap: collecting the identifiers from
 * the command line, resolving them to audio process objects and bundle identifiers, and verifying
 * a tap description against the result. The resolve cases run on a simulated process table. They
 * hand resolve the functions that list and read processes, so a case can swap the reader or tell
 * the simulation to fail a certain read. The verify case needs no rig and starts from a
 * hand-written set of exclusions.
 */
#include "CaptureTestSupport.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/TapExclusions.h"

#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

using testing::CaptureRig;

// An application (in the process table only) with a helper that plays, a command-line
// child without identifier, and an unrelated player.
const char* const processes = R"({
    "processes": [
        {"pid": 100, "bundleId": "com.example.App", "appName": "App", "audioObject": false},
        {"pid": 101, "parent": 100, "bundleId": "com.example.App.helper", "executable": "App Helper"},
        {"pid": 102, "parent": 100, "executable": "encoder"},
        {"pid": 200, "bundleId": "org.other.Player"}
    ]})";

TEST(TapExclusions, ArgumentsCollectExcludeValuesInOrder) {
    using Words = std::vector<std::string>;
    // Order and repeats are kept as typed, and words that belong to other options are passed over.
    // Nothing is merged at this stage.
    EXPECT_EQ(TapExclusions::arguments({"--out", "/x", "--exclude", "a", "--exclude", "b", "--exclude", "a"}), (Words{"a", "b", "a"}));
    EXPECT_EQ(TapExclusions::arguments({"--out", "/x"}), Words{});
    // The flag at the very end, an empty value and a value that looks like another option are all
    // refused. The refusal is nullopt, which differs from the empty list above that means nothing
    // was to be excluded.
    for (const Words& bad : {Words{"--exclude"}, Words{"--exclude", ""}, Words{"--exclude", "--debug"}}) {
        EXPECT_EQ(TapExclusions::arguments(bad), std::nullopt);
    }
}

TEST(TapExclusions, ResolveExcludesHelpersThroughTheirApplication) {
    CaptureRig rig(processes);
    auto object = [&](std::int32_t pid) { return rig.sim.backend->processObjectID(pid); };
    // Process 100 has no audio object and serves only as the parent of 101 and 102. Process 102
    // has no identifier of its own, so the parent link is its only way into the result.
    const TapExclusions exclusions = TapExclusions::resolve(
        {"com.example.App", "com.absent.App"}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups());
    // The vectors are compared element by element, so the expected objects are sorted into the
    // ascending order that resolve returns.
    std::vector<audio::AudioObjectID> expected{object(101), object(102)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exclusions.processObjects, expected);
    // The list combines the requested identifiers, matched or not, with those of the processes
    // found: com.absent.App stays although nothing carries it, the helper adds its own, and 102
    // adds none.
    EXPECT_EQ(exclusions.bundleIDs, (std::vector<std::string>{"com.absent.App", "com.example.App", "com.example.App.helper"}));

    // Named by its own identifier, no application needed.
    EXPECT_EQ(
        TapExclusions::resolve({"org.other.Player"}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups())
            .processObjects,
        std::vector<audio::AudioObjectID>{object(200)});
    // Nothing matches: no objects, the requested identifiers as they are.
    EXPECT_EQ(TapExclusions::resolve({"com.none"}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups()),
              (TapExclusions{{}, {"com.none"}}));
}

TEST(TapExclusions, ResolveSkipsAProcessThatVanishesWhileReadAndFailsOnOneThatStays) {
    CaptureRig rig(processes);
    // Both object numbers are taken before resolve runs, because the player leaves the process
    // table during the call.
    const audio::AudioObjectID player = rig.sim.backend->processObjectID(200);
    const audio::AudioObjectID helper = rig.sim.backend->processObjectID(101);
    // The player exits just as it is read.
    auto vanishing = [&](audio::AudioObjectID object) {
        if (object == player) {
            // The exit has to come before the throw. The error alone looks like any failed read;
            // that the process is also gone is what lets resolve skip it.
            rig.sim.backend->exitProcess(200);
            throw AudioError("resolve excluded process pid", audio::kAudioHardwareBadObjectError);
        }
        return TapExclusions::readProcess(object);
    };
    const TapExclusions exclusions = TapExclusions::resolve({"org.other.Player", "com.example.App"},
                                                            TapExclusions::currentProcessObjects, vanishing, rig.lookups());
    EXPECT_EQ(std::count(exclusions.processObjects.begin(), exclusions.processObjects.end(), player), 0);
    // The helper is still found, so one vanished process does not cost the others their exclusion.
    EXPECT_EQ(std::count(exclusions.processObjects.begin(), exclusions.processObjects.end(), helper), 1);

    // A process that stays listed but cannot be read fails the whole resolution.
    rig.sim.fail(R"({"op": "read", "process": 101, "selector": "pbid", "status": "what"})");
    try {
        TapExclusions::resolve({"com.example.App"}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups());
        ADD_FAILURE() << "resolved";
    } catch (const AudioError& error) {
        // The number is the four characters of the status read as one big-endian integer: 0x77
        // 0x68 0x61 0x74 gives 2003329396.
        EXPECT_STREQ(error.what(), "resolve excluded process bundle id failed with OSStatus 2003329396 ('what')");
    }
    // No wanted identifier: the sound system is not even asked.
    rig.sim.fail(R"({"op": "read", "object": "system", "selector": "prs#"})");
    EXPECT_EQ(TapExclusions::resolve({}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups()),
              TapExclusions{});
    // A single wanted identifier makes the same rig throw, so the empty result above did not come
    // from a rig without armed failures.
    EXPECT_THROW(TapExclusions::resolve({"x"}, TapExclusions::currentProcessObjects, TapExclusions::readProcess, rig.lookups()),
                 AudioError);
}

TEST(TapExclusions, VerifyAcceptsOnlyTheTapThatWasAskedFor) {
    const TapExclusions exclusions{{7, 9}, {"a.b", "c.d"}};
    // The objects are in another order than in the exclusions and 12 is extra, as is e.f among the
    // identifiers. Verification therefore asks for containment, not for equal lists.
    audio::TapDescription good = audio::TapDescription::stereoGlobalTapButExcludeProcesses({9, 7, 12});
    good.isPrivate = true;
    good.bundleIDs = {"c.d", "a.b", "e.f"};
    EXPECT_NO_THROW(exclusions.verify(good)) << "extra entries are accepted";

    using Change = void (*)(audio::TapDescription&);
    // Each entry spoils one property of the good description, so a check that went missing in
    // verify would show up as exactly one accepted tap.
    const Change changes[] = {
        [](audio::TapDescription& d) { d.isExclusive = false; },
        [](audio::TapDescription& d) { d.isMixdown = false; },
        [](audio::TapDescription& d) { d.isMono = true; },
        [](audio::TapDescription& d) { d.isPrivate = false; },
        [](audio::TapDescription& d) { d.muteBehavior = audio::TapMuteBehavior::mutedWhenTapped; },
        [](audio::TapDescription& d) { d.isProcessRestoreEnabled = true; },
        [](audio::TapDescription& d) { d.bundleIDs = {"a.b"}; },
        [](audio::TapDescription& d) {
            // Object 9 is missing while 7 and the extra 12 are present: two entries for two
            // exclusions, so comparing sizes would not notice.
            d.processes = {7, 12};
        },
    };
    for (Change change : changes) {
        // A fresh copy for each change keeps the faults from adding up and hiding one another.
        audio::TapDescription bad = good;
        change(bad);
        try {
            exclusions.verify(bad);
            ADD_FAILURE() << "accepted";
        } catch (const AudioError& error) {
            EXPECT_STREQ(error.what(), "verify system tap exclusions failed with OSStatus 1852797029 ('nope')");
        }
    }
}

} // namespace
} // namespace tolvek::engine
