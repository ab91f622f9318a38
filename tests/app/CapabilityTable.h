#pragma once

#include "app/capabilities/ScopeBases.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::app::testing {

// One expanded case of tests/app/capability-table.json, placeholders replaced.
struct CapabilityCase {
    std::string name;
    std::string window;
    std::string command;
    nlohmann::json args;
    std::optional<std::string> refusal;     // set: the call must fail with exactly this
    std::optional<nlohmann::json> resolved; // set: what the check must settle
};

// The table's folders and links made under `root`, and its cases expanded.
class CapabilityTable {
public:
    explicit CapabilityTable(const std::string& root);

    const ScopeBases& bases() const { return bases_; }
    const std::vector<CapabilityCase>& cases() const { return cases_; }
    const nlohmann::json& globs() const { return globs_; }

private:
    nlohmann::json substitute(const nlohmann::json& value, const std::string& command = {}, const std::string& window = {}) const;

    ScopeBases bases_;
    std::vector<CapabilityCase> cases_;
    nlohmann::json globs_;
};

} // namespace tolvek::app::testing
