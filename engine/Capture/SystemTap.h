#pragma once

#include "engine/Capture/ResponsibleApp.h"
#include "engine/Capture/SilenceFill.h"
#include "engine/Protocol/RecordingEvents.h"
#include "platform/dispatch/Executor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Captures what the machine plays (the far side of a call). A process tap mixes every
// process's output except the excluded applications into a private aggregate device whose
// main sub-device is the default output; an I/O procedure on it picks the tap's buffers,
// converts them to 48 kHz mono float and hands them with their host times to the sink.
//
// While running it keeps the capture alive: a one-second watchdog rebuilds the tap when no
// audio arrives although some output device plays (3 s before a first buffer, 10 s once
// audio has flowed or after two fruitless rebuilds), and listeners rebuild it when the
// default output, its rate or its format change. A rebuild tries three times, one second
// apart; the gap it leaves in the audio is filled with silence (at most 30 s). The output
// route (device, transport, data source) is tracked and changes are reported.
//
// Threads: start() and stop() are called by the owner; the sink runs on
// "dev.tolvek.core.system-tap"; listeners, the watchdog, rebuilds and the rebuild callbacks
// run on "dev.tolvek.core.system-tap.rebuild". No callback runs with the tap's lock held.
// Do not destroy the tap from its own callbacks.
class SystemTap {
public:
    using Sink = SilenceFill::Sink; // the buffer is reused after the call returns: copy what you keep

    struct LivenessState {
        std::optional<double> outputRunningSince; // uptime seconds when an output was first seen running
        bool didLogIdleStretch = false;           // the current stretch without running output was noted
        bool didLogReadError = false;             // a liveness read failure was reported and not cleared
        int successfulNoFirstBufferRebuilds = 0;  // "no_first_buffer_3s" rebuilds in a row without audio
    };

    struct Attachment {
        std::string mainDeviceUID;
        std::string mainDeviceName;
        protocol::OutputDeviceInfo outputDevice;
        protocol::TapDiagnostics tap;
    };

    // Every callback may be left empty.
    struct Options {
        bool diagnostics = false;                   // write the optional "[systemtap] " lines
        std::vector<std::string> excludedBundleIDs; // applications left out of the tap (TapExclusions)
        std::function<void(const std::string& reason)> onRebuild;
        std::function<void(const std::string& reason, const std::string& mainDeviceName, const protocol::TapDiagnostics& tap)>
            onTapFormat;
        std::function<void(const std::string& message, bool fatal)> onError;
        std::function<void(const protocol::OutputDeviceInfo& route)> onOutputRoute;

        // Throws std::invalid_argument naming excludedBundleIDs when it holds an empty
        // identifier (TapExclusions::requireBundleIDs).
        void validate() const;
        // One line for logs; each callback as "set" or "none".
        std::string description() const;
    };

    // Where the tap's work runs and what it learns processes from; tests put manual queues
    // and fake process tables here.
    struct Runtime {
        std::shared_ptr<dispatch::Executor> queue; // default: "dev.tolvek.core.system-tap"
        // Default: "dev.tolvek.core.system-tap.rebuild". Its clock is the tap's uptime clock.
        std::shared_ptr<dispatch::Executor> rebuildQueue;
        std::optional<ResponsibleApp::Lookups> lookups;         // default: SystemProcessTable::lookups()
        std::function<void(const std::string& line)> writeLine; // default: one write to standard error
    };

    explicit SystemTap(Sink sink);
    SystemTap(Sink sink, Options options, Runtime runtime = {});
    ~SystemTap();
    SystemTap(const SystemTap&) = delete;
    SystemTap& operator=(const SystemTap&) = delete;

    // Builds the tap, the aggregate device, the layout and the resampler, and starts the
    // capture, the listeners and the watchdog. Throws AudioError, TapLayout::Failure or
    // MonoResampler::Failure; whatever was built is torn down first.
    Attachment start();
    // Final: nothing is published or rebuilt afterwards, and everything is torn down.
    void stop();
    // Releases the tap, the aggregate device, the I/O procedure, the listeners and the
    // watchdog. Any number of times.
    void teardownResources();

private:
    struct State;
    std::shared_ptr<State> state_;
    Runtime runtime_; // declared last: its queues finish before the state goes
};

} // namespace tolvek::engine
