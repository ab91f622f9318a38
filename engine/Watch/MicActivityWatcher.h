#pragma once

#include "engine/Watch/MicActivity.h"
#include "engine/Watch/MicActivitySource.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Timer.h"

#include <functional>
#include <memory>
#include <vector>

namespace tolvek::engine {

// Turns a MicActivitySource into mic_active / mic_inactive reports. Every notification
// schedules a scan `debounce` seconds later (a burst gives one scan, after its last
// notification); a timer also scans every `pollInterval` seconds without debounce, so a
// change that sends no notification is still seen. The first scan reports whoever
// already holds a microphone. A failed snapshot is dropped and changes nothing.
//
// All state lives on `queue`. start() and stop() run there and wait for it, so they must
// be called from another thread (or, on a test executor, from the thread that drives it).
class MicActivityWatcher : public std::enable_shared_from_this<MicActivityWatcher> {
public:
    using Emit = std::function<void(const std::vector<MicHolder>& activated, const std::vector<MicHolder>& deactivated)>;

    static std::shared_ptr<MicActivityWatcher> create(std::shared_ptr<MicActivitySource> source, dispatch::Executor& queue,
                                                      double debounce, double pollInterval, Emit emit);

    // Throws what the source's start throws; nothing is set up then.
    void start();
    // Final: no scan and no report follows.
    void stop();

private:
    MicActivityWatcher(std::shared_ptr<MicActivitySource> source, dispatch::Executor& queue, double debounce, double pollInterval,
                       Emit emit);

    void scheduleScan();
    void startPolling();
    void scan();

    std::shared_ptr<MicActivitySource> source_;
    dispatch::Executor& queue_;
    double debounce_;     // seconds
    double pollInterval_; // seconds
    Emit emit_;
    MicHolderSet active_;
    dispatch::Timer pending_;
    dispatch::Timer pollTimer_;
    bool stopped_ = false;
};

} // namespace tolvek::engine
