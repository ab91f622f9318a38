#pragma once

#include "engine/Capture/ResponsibleApp.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/media/PcmBuffer.h"
#include "tests/platform/audio/SimTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::engine::testing {

// One buffer handed to a capture sink, summarised (the buffer itself is reused).
struct Delivery {
    std::uint64_t hostTime = 0;
    std::size_t frames = 0;
    bool silent = true; // every sample is 0
};

inline Delivery summarise(const media::PcmBuffer& buffer, std::uint64_t hostTime) {
    const float* samples = buffer.channel(0);
    const bool silent = std::all_of(samples, samples + buffer.frameLength(), [](float s) { return s == 0.0f; });
    return Delivery{hostTime, buffer.frameLength(), silent};
}

// Host ticks (nanoseconds) covered by 48 kHz frames.
inline std::uint64_t ticksOf(std::size_t frames) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) / 48000.0 * 1e9));
}

// A simulation on virtual time with manual queues for a capture source's work. Time moves
// in steps that are exact in binary, so timers fire on whole seconds.
struct CaptureRig {
    audio::testing::ScopedSim sim;
    std::shared_ptr<dispatch::ManualQueue> io = std::make_shared<dispatch::ManualQueue>();
    std::shared_ptr<dispatch::ManualQueue> control = std::make_shared<dispatch::ManualQueue>();

    explicit CaptureRig(const std::string& scenario) : sim(scenario) {}

    // Runs the audio and both queues for `seconds`.
    void run(double seconds, double step = 0.125) {
        for (double done = 0; done < seconds; done += step) {
            sim.backend->advance(step);
            io->runUntilIdle();
            control->advance(step);
            io->runUntilIdle();
        }
    }
    // Only what is due now, without moving time.
    void settle() {
        io->runUntilIdle();
        control->runUntilIdle();
        io->runUntilIdle();
    }

    // The simulation's process table as the responsible-application rules see it.
    ResponsibleApp::Lookups lookups() const {
        auto backend = sim.backend;
        ResponsibleApp::Lookups table;
        table.parentOf = [backend](std::int32_t pid) -> std::optional<std::int32_t> {
            auto info = backend->processInfo(pid);
            if (!info) return std::nullopt;
            return info->parent;
        };
        auto field = [backend](std::string audio::sim::SimProcessInfo::*member) {
            return [backend, member](std::int32_t pid) -> std::optional<std::string> {
                auto info = backend->processInfo(pid);
                if (!info || ((*info).*member).empty()) return std::nullopt;
                return (*info).*member;
            };
        };
        table.bundleId = field(&audio::sim::SimProcessInfo::bundleId);
        table.executableName = field(&audio::sim::SimProcessInfo::executable);
        table.appName = field(&audio::sim::SimProcessInfo::appName);
        return table;
    }
};

} // namespace tolvek::engine::testing
