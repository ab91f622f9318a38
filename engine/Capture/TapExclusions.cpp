/*
 * Turns the identifiers of excluded applications into the process objects and identifiers a system
 * tap has to leave out, and checks a tap's description against them. resolve() gets the process
 * list and the per-process reader as parameters; currentProcessObjects() and readProcess() supply
 * the same data from the audio system. Its result holds the processes running now as well as
 * identifiers, and verify() compares both with a description such as readDescription() returns.
 */
#include "engine/Capture/TapExclusions.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/text/ConfigText.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tolvek::engine {

using namespace tolvek::audio;

// Words other than the option are skipped, so no option gives an empty list, while nullopt means
// an option without a usable value. "--exclude a --exclude b" gives {a, b}; "--exclude --x" gives
// nullopt, so a forgotten value never swallows the next option.
std::optional<std::vector<std::string>> TapExclusions::arguments(const std::vector<std::string>& words) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < words.size();) {
        if (words[i] == "--exclude") {
            if (i + 1 >= words.size() || words[i + 1].empty() || words[i + 1].rfind("--", 0) == 0) return std::nullopt;
            ids.push_back(words[i + 1]);
            i += 2;
            continue;
        }
        ++i;
    }
    return ids;
}

void TapExclusions::requireBundleIDs(std::string_view field, const std::vector<std::string>& bundleIDs) {
    if (std::find(bundleIDs.begin(), bundleIDs.end(), std::string()) != bundleIDs.end())
        throw std::invalid_argument(text::ruleText(field, "free of empty identifiers", bundleIDs));
}

std::vector<AudioObjectID> TapExclusions::currentProcessObjects() {
    return AudioObjects::objectIDs(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyProcessObjectList),
                                   "read process object list", AudioObjects::listReadAttempts);
}

TapExclusions::Process TapExclusions::readProcess(AudioObjectID object) {
    Process process;
    process.objectID = object;
    process.pid =
        AudioObjects::read<std::int32_t>(object, AudioObjects::address(kAudioProcessPropertyPID), 0, "resolve excluded process pid");
    std::optional<std::string> bundleID;
    if (OSStatus status =
            backend()->getPropertyString(object, AudioObjects::address(kAudioProcessPropertyBundleID), std::nullopt, bundleID)) {
        throw AudioError("resolve excluded process bundle id", status);
    }
    // A process without an identifier is no error: it becomes an empty string, which resolve()
    // turns back into "none".
    process.bundleID = bundleID.value_or("");
    return process;
}

TapExclusions TapExclusions::resolve(const std::vector<std::string>& bundleIDs, const ProcessIDs& processIDs,
                                     const ProcessReader& process, const ResponsibleApp::Lookups& lookups) {
    std::set<std::string> wanted(bundleIDs.begin(), bundleIDs.end());
    if (wanted.empty()) return {};
    // Few programs name themselves to the sound system by their desktop entry's id; most
    // are known there only by their executable. The executables an excluded application
    // alone starts go on the list, so its processes that start after the tap are left out
    // too.
    if (lookups.executablesOf) {
        // Walks bundleIDs rather than wanted, which grows here, so an added executable is not
        // itself looked up.
        for (const std::string& id : bundleIDs) {
            for (std::string& executable : lookups.executablesOf(id)) wanted.insert(std::move(executable));
        }
    }
    const std::vector<AudioObjectID> objects = processIDs();
    // Kept apart from wanted, which alone decides matches. Adding a matched process's own
    // identifier to wanted would make the result depend on the order of the process list.
    std::set<std::string> identifiers = wanted;
    std::vector<AudioObjectID> matched;
    for (AudioObjectID object : objects) {
        Process read;
        try {
            read = process(object);
        } catch (const AudioError&) {
            // A second listing tells an exit from a real failure: if the object is still there,
            // the read's own error goes on to the caller.
            const std::vector<AudioObjectID> again = processIDs();
            if (std::find(again.begin(), again.end(), object) != again.end()) throw;
            continue; // the process went away while it was read
        }
        const std::optional<std::string> own = read.bundleID.empty() ? std::nullopt : std::optional<std::string>(read.bundleID);
        const ResponsibleApp::Resolution resolution = ResponsibleApp::resolve(read.pid, own, lookups);
        // Either identifier is enough: that of the responsible application, which catches helpers,
        // or the process's own.
        if (!wanted.count(resolution.bundleId) && !(own && wanted.count(*own))) continue;
        matched.push_back(object);
        if (own) identifiers.insert(*own);
    }
    std::sort(matched.begin(), matched.end());
    return TapExclusions{matched, std::vector<std::string>(identifiers.begin(), identifiers.end())};
}

TapDescription TapExclusions::readDescription(AudioObjectID tap) {
    std::optional<TapDescription> description;
    OSStatus status = backend()->getTapDescription(tap, description);
    // Success without a description also throws, so the dereference below has a value.
    if (status != kAudioHardwareNoError || !description) throw AudioError("read system tap exclusions", status);
    return *description;
}

void TapExclusions::verify(const TapDescription& description) const {
    // Order and extra entries don't matter: needing {5, 9}, {9, 5, 12} passes and {5} fails. An
    // empty need passes.
    auto containsAll = [](const auto& have, const auto& need) {
        return std::all_of(need.begin(), need.end(),
                           [&](const auto& item) { return std::find(have.begin(), have.end(), item) != have.end(); });
    };
    // The flags count even when nothing is excluded. Without isExclusive the same process list
    // would name what to capture instead of what to leave out.
    const bool matches = description.isExclusive && description.isMixdown && !description.isMono && description.isPrivate &&
                         !description.isMuted() && !description.isProcessRestoreEnabled &&
                         containsAll(description.bundleIDs, bundleIDs) && containsAll(description.processes, processObjects);
    if (!matches) throw AudioError("verify system tap exclusions", kAudioHardwareIllegalOperationError);
}

} // namespace tolvek::engine
