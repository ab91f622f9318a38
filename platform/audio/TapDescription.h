#pragma once

#include "platform/audio/AudioTypes.h"

#include <string>
#include <vector>

namespace tolvek::audio {

enum class TapMuteBehavior : std::int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// What a process tap captures. An exclusive tap mixes every process except those listed
// (by process object or bundle identifier); a non-exclusive one only those listed.
struct TapDescription {
    std::string name;
    std::string uuid; // upper-case canonical text; filled by the backend when empty
    std::vector<AudioObjectID> processes;
    std::vector<std::string> bundleIDs;
    bool isExclusive = false;
    bool isMixdown = true;
    bool isMono = false;
    bool isPrivate = false;
    bool isProcessRestoreEnabled = false;
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;

    // A stereo mixdown of every process except `excluded`.
    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
        TapDescription d;
        d.processes = std::move(excluded);
        d.isExclusive = true;
        d.isMixdown = true;
        d.isMono = false;
        return d;
    }

    bool isMuted() const { return muteBehavior != TapMuteBehavior::unmuted; }

    friend bool operator==(const TapDescription&, const TapDescription&) = default;
};

} // namespace tolvek::audio
