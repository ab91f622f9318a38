#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::engine {

// One process that holds a microphone, as `watch` reports it.
struct MicHolder {
    std::int32_t pid = 0;
    std::string bundleId;                       // the responsible application
    std::optional<std::string> processBundleId; // what the process object calls itself
    std::optional<std::string> appName;         // display name; not part of the identity

    // A change of name alone is no change of activity.
    friend bool operator==(const MicHolder& a, const MicHolder& b) {
        return a.pid == b.pid && a.bundleId == b.bundleId && a.processBundleId == b.processBundleId;
    }
};

// Report order: ascending pid, then bundle id.
inline bool reportsBefore(const MicHolder& a, const MicHolder& b) {
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.bundleId < b.bundleId;
}

struct MicHolderHash {
    std::size_t operator()(const MicHolder& h) const {
        std::size_t seed = std::hash<std::int32_t>()(h.pid);
        auto mix = [&seed](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        mix(std::hash<std::string>()(h.bundleId));
        mix(h.processBundleId ? std::hash<std::string>()(*h.processBundleId) : 0x51ed27);
        return seed;
    }
};

} // namespace tolvek::engine
