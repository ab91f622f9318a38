#pragma once

#include "CapabilityTable.h"

#include "app/AppContext.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/CommandRegistry.h"
#include "tests/support/Subprocess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

namespace tolvek::app::testing {

// Runs GLib's default main context until `done` or the time limit; false on time-out.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `attempt` in a child process as a user whom the owner's modes bind: this one, or
// when that is root (whom modes do not stop) the unprivileged user 65534. `handOver` runs
// first, with that user's id, to give it what it must find as its own (chown). Answers the
// child's exit status (128 + the signal when one ended it, -1 when it did not end in time).
int asBoundUser(const std::function<void(uid_t user)>& handOver, const std::function<int()>& attempt);

// A tool found on PATH (tar, xdotool, trayer), or the bare name.
std::string programPath(const char* name);

struct Answer {
    bool ok = false;
    nlohmann::json value; // the result when ok
    std::string text;     // the failure when not
};

// Events a service sends to windows, collected from any thread.
class EventLog {
public:
    void add(const std::string& window, const std::string& event, const nlohmann::json& payload);
    std::vector<nlohmann::json> payloads(const std::string& window, const std::string& event) const;
    // The "data" of the payloads of one kind, joined.
    std::string text(const std::string& window, const std::string& event, const std::string& kind) const;
    // The first payload of that kind, or null.
    nlohmann::json first(const std::string& window, const std::string& event, const std::string& kind) const;
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> sink();

private:
    mutable std::mutex mutex_;
    struct Entry {
        std::string window;
        std::string event;
        nlohmann::json payload;
    };
    std::vector<Entry> entries_;
};

// The shell's bridge and access rules (the table's folders under a temporary root) with
// an empty command registry that a test fills with the services it checks.
class ServiceHarness {
public:
    ServiceHarness();

    const ScopeBases& bases() const { return table.bases(); }
    CapabilityChecker& checker() { return *context->checker; }

    // Calls `command` as the page of `window` does, and waits for the answer.
    Answer call(const std::string& window, const std::string& command, const nlohmann::json& args,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Calls the command's service with the values the access check would have settled
    // (for values no scope of the product holds, such as a local server's URL).
    Answer direct(const std::string& window, const std::string& command, const nlohmann::json& args, const nlohmann::json& resolved,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

    tolvek::testing::TempDir root;
    CapabilityTable table{root.path()};
    std::unique_ptr<AppContext> context = AppContext::fromEmbedded(table.bases());
    CommandRegistry commands;
    std::string key = "k";
    Bridge bridge{key, *context->checker, commands};
};

} // namespace tolvek::app::testing
