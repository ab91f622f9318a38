#pragma once

#include "engine/Record/Recorder.h"
#include "tests/engine/Capture/CaptureTestSupport.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tolvek::engine::testing {

// A recorder on the simulated audio system in virtual time: the test plays the control
// queue (setup, commands, timers, teardown all run on the test's thread) and collects the
// events and standard-error lines.
struct RecordRig : CaptureRig {
    tolvek::testing::TempDir dir;
    std::FILE* out = std::tmpfile();
    protocol::EventEmitter emitter{fileno(out)};
    std::vector<std::string> lines; // standard error
    std::shared_ptr<Recorder> recorder;

    explicit RecordRig(const std::string& scenario, const std::function<void(Recorder::Options&)>& adjust = {})
        : CaptureRig(scenario) {
        Recorder::Options options;
        options.directory = dir.file("meeting");
        if (adjust) adjust(options);
        Recorder::Runtime runtime;
        runtime.controlQueue = control;
        runtime.tap.queue = io;
        runtime.tap.rebuildQueue = control;
        runtime.tap.lookups = lookups();
        runtime.tap.writeLine = [this](const std::string& line) { lines.push_back(line); };
        runtime.mic = MicInput::Runtime{io, control, [this] { return sim.backend->nowTicks(); }};
        runtime.emitter = &emitter;
        runtime.writeLine = [this](const std::string& line) { lines.push_back(line); };
        runtime.handleSignals = false;
        runtime.readStandardInput = false;
        recorder = Recorder::create(std::move(options), std::move(runtime));
    }
    ~RecordRig() {
        recorder.reset();
        std::fclose(out);
    }

    // Every event emitted so far.
    std::vector<nlohmann::json> events() const {
        std::fflush(out);
        std::vector<nlohmann::json> all;
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(out), chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            all.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        }
        return all;
    }
    // The events other than `level`, each as its name plus the given fields' values.
    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events()) {
            if (e["event"] != "level") out.push_back(e);
        }
        return out;
    }
    std::vector<nlohmann::json> named(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events()) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }
    // Stops the recording as "stop" does and runs the teardown; returns `stopped`.
    nlohmann::json stop() {
        recorder->handle(protocol::Command::stop());
        settle();
        EXPECT_TRUE(recorder->isStopping());
        recorder->teardown();
        auto stopped = named("stopped");
        return stopped.empty() ? nlohmann::json() : stopped.back();
    }
};

} // namespace tolvek::engine::testing
