// The `permissions` and `request-permission` programs on the simulated audio system: this
// platform has no consent gate, so both report what the audio layer says at once.
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using nlohmann::json;

namespace {

TEST(PermissionsProgram, ReportWhatTheAudioLayerSaysWithoutWaiting) {
    struct Case {
        std::vector<std::string> arguments;
        const char* permissions; // the scenario's
        const char* microphone;
        const char* systemAudio;
    };
    const Case cases[] = {
        {{"permissions"}, R"({"microphone": "not_asked", "systemAudio": "granted"})", "not_asked", "granted"},
        {{"permissions"}, R"({"microphone": "denied", "systemAudio": "unknown"})", "denied", "unknown"},
        {{"request-permission", "microphone"}, R"({"microphone": "granted", "systemAudio": "denied"})", "granted", "denied"},
        // Nobody can be asked: an open state is a refusal, answered at once.
        {{"request-permission", "microphone"}, R"({"microphone": "not_asked"})", "denied", "granted"},
        {{"request-permission", "system-audio"}, R"({"microphone": "not_asked", "systemAudio": "granted"})", "not_asked", "granted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " " + c.permissions);
        tolvek::testing::TempDir dir;
        std::ofstream(dir.file("audio.json")) << R"({"permissions": )" << c.permissions << "}";
        tolvek::testing::RunOptions options;
        options.environment = {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}};
        const auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), c.arguments, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(json::parse(result.out),
                  json({{"event", "permissions"}, {"microphone", c.microphone}, {"system_audio", c.systemAudio}}));
    }
}

} // namespace
