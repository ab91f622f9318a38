/*
 * Pins down how capture permission statuses become decisions and protocol states. The first two
 * tests pass a status, a timeout and a FakeRequest straight into MicrophoneAccess, so they need no
 * audio backend and can count how often the user would be asked. The last test installs a
 * simulated backend and goes through the calls that read the status from it. Running out of time
 * is denied for decide but an exception for request, and both cases are covered.
 */
#include "engine/Capture/MicrophoneAccess.h"
#include "engine/Capture/SystemAudioAccess.h"
#include "platform/audio/UnavailableAudioBackend.h"
#include "tests/platform/audio/SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvek::engine {
namespace {

using audio::CapturePermission;
using protocol::PermissionState;

// A request function that counts its calls and answers as told (or never).
struct FakeRequest {
    int calls = 0;
    std::optional<bool> answer;
    // Holding the completion lets a test answer after the caller has stopped waiting.
    std::function<void(bool)> pending; // kept when it does not answer
    // The returned function captures this, so the FakeRequest must outlive every use of it. With
    // an answer set, the completion runs inside the request call itself, before that call returns.
    MicrophoneAccess::RequestFunction function() {
        return [this](std::function<void(bool)> completion) {
            ++calls;
            if (answer) {
                completion(*answer);
            } else {
                pending = std::move(completion);
            }
        };
    }
};

TEST(MicrophoneAccess, SettledStatusesAnswerWithoutAskingAndOpenOnesAsk) {
    struct Case {
        CapturePermission status;
        std::optional<bool> answer;
        MicrophoneAccess::Decision decision;
        int calls;
    };
    // The settled rows carry the opposite answer on purpose: granted is paired with false and
    // denied with true, so asking by mistake would flip the decision as well as the call count.
    const Case cases[] = {
        {CapturePermission::granted, false, MicrophoneAccess::Decision::granted, 0},
        {CapturePermission::denied, true, MicrophoneAccess::Decision::denied, 0},
        {CapturePermission::notDetermined, true, MicrophoneAccess::Decision::granted, 1},
        {CapturePermission::notDetermined, false, MicrophoneAccess::Decision::denied, 1},
        {CapturePermission::unknown, true, MicrophoneAccess::Decision::granted, 1},
        {CapturePermission::notDetermined, std::nullopt, MicrophoneAccess::Decision::denied, 1}, // no answer in time
    };
    for (const Case& c : cases) {
        // Only the row without an answer uses up the 0.05 seconds; the others settle at once.
        FakeRequest request{0, c.answer, {}};
        EXPECT_EQ(MicrophoneAccess::decide(c.status, 0.05, request.function()), c.decision);
        EXPECT_EQ(request.calls, c.calls);
        if (request.pending) request.pending(true); // a late answer lands harmlessly
    }
}

TEST(MicrophoneAccess, ARequestWithoutAnswerTimesOut) {
    FakeRequest silent{0, std::nullopt, {}};
    try {
        MicrophoneAccess::request(CapturePermission::notDetermined, 0.05, silent.function());
        ADD_FAILURE() << "answered";
    } catch (const MicrophoneAccess::RequestTimeout& timeout) {
        EXPECT_STREQ(timeout.what(), "Microphone permission request timed out after 60 seconds.");
    }
    // The completion is called after request has already left by exception, so it must not rely on
    // anything that lived in that call.
    silent.pending(false);

    FakeRequest yes{0, true, {}};
    EXPECT_EQ(MicrophoneAccess::request(CapturePermission::notDetermined, 1, yes.function()), PermissionState::granted);
    EXPECT_EQ(MicrophoneAccess::request(CapturePermission::granted, 1, yes.function()), PermissionState::granted);
    EXPECT_EQ(MicrophoneAccess::request(CapturePermission::denied, 1, yes.function()), PermissionState::denied);
    // Three requests but one call: only notDetermined reached the function, while granted and
    // denied were answered from the status.
    EXPECT_EQ(yes.calls, 1);

    EXPECT_EQ(MicrophoneAccess::permissionState(CapturePermission::granted), PermissionState::granted);
    EXPECT_EQ(MicrophoneAccess::permissionState(CapturePermission::denied), PermissionState::denied);
    EXPECT_EQ(MicrophoneAccess::permissionState(CapturePermission::notDetermined), PermissionState::notAsked);
    EXPECT_EQ(MicrophoneAccess::permissionState(CapturePermission::unknown), PermissionState::unknown);
}

TEST(CapturePermissions, ComeFromTheAudioLayerAndRequestsAnswerAtOnce) {
    audio::testing::ScopedSim sim(R"({"permissions": {"microphone": "denied", "systemAudio": "not_asked"}})");
    // The calls below allow 60 seconds each, so staying under 5 seconds in total shows that none
    // of them waited out its timeout.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(MicrophoneAccess::current(60), MicrophoneAccess::Decision::denied);
    EXPECT_EQ(SystemAudioAccess::current(), PermissionState::notAsked);
    EXPECT_EQ(SystemAudioAccess::request(60), PermissionState::notAsked);

    sim.backend->setCapturePermission(audio::CaptureKind::microphone, CapturePermission::notDetermined);
    EXPECT_EQ(MicrophoneAccess::current(60), MicrophoneAccess::Decision::denied) << "asked, and not granted";
    sim.backend->setCapturePermission(audio::CaptureKind::systemAudio, CapturePermission::granted);
    EXPECT_EQ(SystemAudioAccess::request(60), PermissionState::granted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "nothing waits for an answer";

    // Declared after sim, so it is destroyed first and the backends are put aside in reverse
    // order. With no audio available both permissions read as unknown, not as denied.
    audio::ScopedAudioBackend none(std::make_shared<audio::UnavailableAudioBackend>());
    EXPECT_EQ(SystemAudioAccess::current(), PermissionState::unknown);
    EXPECT_EQ(MicrophoneAccess::permissionState(MicrophoneAccess::currentStatus()), PermissionState::unknown);
}

} // namespace
} // namespace tolvek::engine
