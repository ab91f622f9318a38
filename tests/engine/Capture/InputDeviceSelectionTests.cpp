/*
 * Checks the rules that pick a microphone from the user's preferences, the connected devices and
 * the system default. UIDs are read from the command line, then select names the device to use,
 * orderedCandidates lists the devices to try in turn, and higherPriorityDevice tells whether
 * something better than the current one is connected. The functions are given everything as
 * arguments, so each table row stands alone.
 */
#include "engine/Capture/InputDeviceSelection.h"

#include <gtest/gtest.h>

namespace tolvek::engine {

using Strings = std::vector<std::string>;
using Devices = std::vector<InputDevice>;

namespace {
// The fields are the device id, the UID and the display name. Preferences refer to the UID.
const InputDevice A{1, "A", "Mic A"};
const InputDevice B{2, "B", "Mic B"};
const InputDevice C{3, "C", "Mic C"};
// Shares its UID with A but differs in id and name, which shows which of two such entries is
// taken.
const InputDevice A2{5, "A", "Mic A (second entry)"};
} // namespace

TEST(InputDeviceSelection, PreferredInputsComeFromInputPairsInOrder) {
    struct Case {
        Strings arguments;
        std::optional<Strings> uids;
    };
    // An empty list and no value are different results: without --input there are simply no
    // preferences, while an --input followed by another flag or by nothing fails the whole command
    // line. Repeats are kept here and dropped later, when candidates are built.
    const Case cases[] = {
        {{}, Strings{}},
        {{"--input", "A", "--out", "/x", "--input", "b c"}, Strings{"A", "b c"}},
        {{"--input", "A", "--input", "A"}, Strings{"A", "A"}},
        {{"--input", "Mixed-Case"}, Strings{"Mixed-Case"}},
        {{"--input", "--debug"}, std::nullopt},
        {{"--input"}, std::nullopt},
        {{"--input", "A", "--inputs"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(InputDeviceSelection::preferredInputUIDs(c.arguments), c.uids);
}

TEST(InputDeviceSelection, SelectAndCandidatesFollowPreferenceThenDefault) {
    struct Case {
        const char* what;
        Strings preferred;
        Devices connected;
        std::optional<InputDevice> defaultDevice;
        std::optional<InputDevice> selected;
        Devices candidates;
    };
    const Case cases[] = {
        {"first connected preference wins, default follows", {"A", "B"}, {B, C}, C, B, {B, C}},
        {"preference order, not list order", {"C", "A"}, {A, B, C}, std::nullopt, C, {C, A}},
        {"a repeated UID is a candidate once", {"B", "A", "B"}, {A, B}, std::nullopt, B, {B, A}},
        {"the default is not listed twice", {"A"}, {A, B}, A, A, {A}},
        {"no preference connected: the default alone", {"X"}, {A, B}, B, B, {B}},
        {"no preferences", {}, {A, B}, B, B, {B}},
        {"a default that is not connected", {}, {A, B}, InputDevice{9, "Z", "Gone"}, std::nullopt, {}},
        {"nothing connected", {"A"}, {}, A, std::nullopt, {}},
        {"two entries with one UID: the first, once", {"A"}, {A, A2, B}, std::nullopt, A, {A}},
        // The default matches by id too; only a default whose UID is connected is a candidate.
        {"default found by id", {}, {A, B}, InputDevice{2, "renamed", "B"}, B, {}},
    };
    // In all but the last row the selected device is the first candidate, or there is neither. In
    // the last row id 2 finds B for select, but no connected device has the UID "renamed", so the
    // candidate list stays empty.
    for (const Case& c : cases) {
        EXPECT_EQ(InputDeviceSelection::select(c.preferred, c.connected, c.defaultDevice), c.selected) << c.what;
        EXPECT_EQ(InputDeviceSelection::orderedCandidates(c.preferred, c.connected, c.defaultDevice), c.candidates) << c.what;
    }
}

TEST(InputDeviceSelection, HigherPriorityDeviceLooksOnlyBeforeTheCurrentPreference) {
    struct Case {
        const char* what;
        std::string current;
        Strings preferred;
        Devices connected;
        std::optional<InputDevice> better;
    };
    // Only UIDs ahead of the current one's first place are considered. In B, A, B the current B
    // sits at place 0, so nothing can beat it, while a current A sits at place 1 and loses to B. A
    // current device that is not in the list loses to any connected preference.
    const Case cases[] = {
        {"most preferred already", "A", {"A", "B"}, {A, B, C}, std::nullopt},
        {"a more preferred one is back", "B", {"A", "B"}, {B, A}, A},
        {"nothing better connected", "B", {"A", "B"}, {B, C}, std::nullopt},
        {"current not preferred: any preference is better", "C", {"A", "B"}, {B, C}, B},
        {"no preferences", "C", {}, {A, B}, std::nullopt},
        {"repeated UID: its first place counts", "B", {"B", "A", "B"}, {A, B}, std::nullopt},
        {"repeated UID ahead of the current", "A", {"B", "A", "B"}, {A, B}, B},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputDeviceSelection::higherPriorityDevice(c.current, c.preferred, c.connected), c.better) << c.what;
    }
}

} // namespace tolvek::engine
