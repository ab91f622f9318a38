#pragma once

#include "tests/platform/audio/SimTestSupport.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tolvek::testing {

// Adds failures (a scenario's "failures" items) to a running simulation of `scenario`;
// they may name the scenario's devices and processes.
inline void addFailures(audio::testing::ScopedSim& sim, const std::string& scenario, const std::string& failures) {
    nlohmann::json root = nlohmann::json::parse(scenario);
    root["failures"] = nlohmann::json::parse("[" + failures + "]");
    for (const auto& failure : audio::sim::SimScenario::parse(root.dump()).failures) sim.backend->addFailure(failure);
}

} // namespace tolvek::testing
