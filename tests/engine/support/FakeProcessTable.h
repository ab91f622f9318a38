#pragma once

#include "engine/Capture/ResponsibleApp.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolvek::engine::testing {

// What the process table says about one pid; empty texts and parent 0 read as unknown.
struct FakeProcess {
    std::int32_t parent = 0;
    std::string bundleId;
    std::string executable;
    std::string appName;
};

// Process lookups answered from a fixed table instead of the running system.
inline ResponsibleApp::Lookups fakeProcessLookups(std::map<std::int32_t, FakeProcess> table) {
    auto shared = std::make_shared<const std::map<std::int32_t, FakeProcess>>(std::move(table));
    auto text = [shared](std::string FakeProcess::*member) {
        return [shared, member](std::int32_t pid) -> std::optional<std::string> {
            auto it = shared->find(pid);
            if (it == shared->end() || (it->second.*member).empty()) return std::nullopt;
            return it->second.*member;
        };
    };
    ResponsibleApp::Lookups lookups;
    lookups.parentOf = [shared](std::int32_t pid) -> std::optional<std::int32_t> {
        auto it = shared->find(pid);
        if (it == shared->end() || it->second.parent == 0) return std::nullopt;
        return it->second.parent;
    };
    lookups.bundleId = text(&FakeProcess::bundleId);
    lookups.executableName = text(&FakeProcess::executable);
    lookups.appName = text(&FakeProcess::appName);
    return lookups;
}

} // namespace tolvek::engine::testing
