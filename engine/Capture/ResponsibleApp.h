#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Credits a process to the application responsible for it. Audio is often played or
// captured by an auxiliary child process whose identifier carries a "helper" marker or
// shares the application's vendor prefix; the rules climb the parent chain to the
// application. Everything about live processes comes through `Lookups`, so the rules run
// on any table of fake processes. Pure; any thread.
struct ResponsibleApp {
    // Facts about one process; each is absent when it cannot be learnt.
    struct Lookups {
        std::function<std::optional<std::int32_t>(std::int32_t pid)> parentOf;
        std::function<std::optional<std::string>(std::int32_t pid)> bundleId;       // the application identity
        std::function<std::optional<std::string>(std::int32_t pid)> executableName; // last path component
        std::function<std::optional<std::string>(std::int32_t pid)> appName;        // display name
        // The executable names that start the application of this identifier and no other
        // (those its desktop entry alone starts); empty when unknown.
        std::function<std::vector<std::string>(const std::string& bundleId)> executablesOf;
    };

    struct Resolution {
        // The responsible application's identifier; else the queried process's executable
        // name; else "pid <n>".
        std::string bundleId;
        std::optional<std::string> processBundleId; // as given; absent when absent or empty
        std::optional<std::string> appName;         // of the process whose identifier was chosen

        friend bool operator==(const Resolution&, const Resolution&) = default;
    };

    // At most this many ancestors are climbed.
    static constexpr int maximumSteps = 8;

    // `processBundleId` is the process's own identifier as the sound system reports it; it
    // is the starting identifier only when the lookups know none for the pid. Never fails.
    static Resolution resolve(std::int32_t pid, const std::optional<std::string>& processBundleId, const Lookups& lookups);

    // Whether the child's activity is credited to the parent: never to an auxiliary
    // process; always from one; otherwise when both share a non-empty vendor prefix.
    static bool adopts(const std::string& parent, const std::string& child);
};

} // namespace tolvek::engine
