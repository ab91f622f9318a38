#pragma once

#include "engine/Capture/ResponsibleApp.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/TapDescription.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::engine {

// The applications the system-audio tap leaves out: the process objects to exclude and
// the bundle identifiers the tap is told about, both sorted ascending. A process counts
// as excluded when its own identifier or that of the application responsible for it is
// named, so helper processes go with their application; a helper's own identifier then
// joins the bundle list, and so do the executables that only a named application starts
// (the sound system knows most programs by their executable alone).
struct TapExclusions {
    std::vector<audio::AudioObjectID> processObjects;
    std::vector<std::string> bundleIDs;

    // What is read of one process object.
    struct Process {
        audio::AudioObjectID objectID = 0;
        std::int32_t pid = 0;
        std::string bundleID; // may be empty
    };

    using ProcessIDs = std::function<std::vector<audio::AudioObjectID>()>;
    using ProcessReader = std::function<Process(audio::AudioObjectID)>;

    // "--exclude <bundle-id>" values in the order given; none when a value is missing,
    // empty or begins with "--".
    static std::optional<std::vector<std::string>> arguments(const std::vector<std::string>& words);

    // Throws std::invalid_argument naming `field` when an identifier is empty: resolve()
    // would take it for every process that has none of its own.
    static void requireBundleIDs(std::string_view field, const std::vector<std::string>& bundleIDs);

    // The sound system's current process objects ("read process object list", 4 attempts).
    static std::vector<audio::AudioObjectID> currentProcessObjects();
    // The pid and bundle identifier of one process object.
    static Process readProcess(audio::AudioObjectID object);

    // Matches the running processes against `bundleIDs`. A process that goes away while it
    // is read is skipped. Throws AudioError when the list or a listed process cannot be read.
    static TapExclusions resolve(const std::vector<std::string>& bundleIDs, const ProcessIDs& processIDs, const ProcessReader& process,
                                 const ResponsibleApp::Lookups& lookups);

    // What the tap was actually made with. Throws AudioError "read system tap exclusions".
    static audio::TapDescription readDescription(audio::AudioObjectID tap);

    // Throws AudioError "verify system tap exclusions" ('nope') unless the description is
    // an exclusive, private, unmuted stereo mixdown without process restore that names
    // every resolved process object and bundle identifier (extra entries are accepted).
    void verify(const audio::TapDescription& description) const;

    friend bool operator==(const TapExclusions&, const TapExclusions&) = default;
};

} // namespace tolvek::engine
