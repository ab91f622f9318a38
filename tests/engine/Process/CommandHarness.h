#pragma once

// Running tolvek-core against the generated model cache, and reading its events.
#include "tests/engine/Process/support/MeetingFixture.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvek::engine::processtest {

using nlohmann::json;

// The program's home, data and cache folders lie in a scratch folder; the model hub is a
// closed port, so nothing is ever fetched.
struct CoreRun {
    int exitCode = -1;
    std::string err;
    std::vector<std::string> lines; // standard output
};

inline CoreRun tolvekCore(const std::vector<std::string>& arguments, const std::string& input = {}) {
    static tolvek::testing::TempDir home;
    tolvek::testing::RunOptions options;
    options.input = input;
    options.timeoutSeconds = 600;
    options.environment = {{"TOLVEK_MODELS_DIRECTORY", modelCache().string()},
                           {"REGISTRY_URL", "http://127.0.0.1:9"},
                           {"MODEL_REGISTRY_URL", std::nullopt},
                           {"HOME", home.path()},
                           {"XDG_DATA_HOME", home.file("data")},
                           {"XDG_CACHE_HOME", home.file("cache")}};
    const auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), arguments, options);
    return {result.exitCode, result.err, result.outLines()};
}

inline void expectSortedKeys(const nlohmann::ordered_json& value, const std::string& line) {
    if (value.is_object()) {
        std::string previous;
        for (const auto& [key, member] : value.items()) {
            EXPECT_LT(previous, key) << line;
            previous = key;
            expectSortedKeys(member, line);
        }
    } else if (value.is_array()) {
        for (const auto& member : value) expectSortedKeys(member, line);
    }
}

// Every line must be one JSON object whose keys (at every depth) are sorted.
inline std::vector<json> parseSorted(const std::vector<std::string>& lines) {
    std::vector<json> events;
    for (const auto& line : lines) {
        const auto ordered = nlohmann::ordered_json::parse(line, nullptr, false);
        EXPECT_FALSE(ordered.is_discarded()) << line;
        if (ordered.is_discarded()) continue;
        expectSortedKeys(ordered, line);
        events.push_back(json::parse(line));
    }
    return events;
}

// The `error` events among `events`, in order (the result of `inspect` has no "event").
inline std::vector<json> errorsOf(const std::vector<json>& events) {
    std::vector<json> errors;
    for (const auto& e : events) {
        if (e.value("event", "") == "error") errors.push_back(e);
    }
    return errors;
}

struct Meeting {
    fs::path folder;
    Track mic;
    Track system;
};

// Two voices taking turns on the system track; the microphone's own voice now and then.
inline const std::vector<Speech> meetingSystemTurns = {{0, 0.0, 7.5},   {1, 8.0, 17.0},  {0, 17.5, 26.0}, {1, 26.5, 33.0},
                                                       {0, 33.5, 41.0}, {1, 41.5, 50.0}, {0, 50.5, 60.0}};
inline const std::vector<Speech> meetingMicTurns = {{2, 3.0, 6.0}, {2, 20.0, 23.5}, {2, 44.0, 49.0}};

// That minute as a meeting folder, written on first use and kept for the program's run.
inline const Meeting& sharedMeeting() {
    static tolvek::testing::TempDir dir;
    static const Meeting meeting = [] {
        Meeting made{dir.path(), renderTrack(meetingMicTurns, 60.0, 1000), renderTrack(meetingSystemTurns, 60.0, 200)};
        writeFlac(made.folder / "mic.flac", made.mic.samples);
        writeFlac(made.folder / "system.flac", made.system.samples);
        return made;
    }();
    return meeting;
}

} // namespace tolvek::engine::processtest
