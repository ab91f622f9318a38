#pragma once

#include "platform/audio/pulse/PulseAudioBackend.h"
#include "platform/dispatch/SerialQueue.h"
#include "tests/platform/audio/SimTestSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvek::audio::testing {

// A private server and a backend connected to it, for each test.
class PulseBackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device with this UID in the device list; 0 when there is none.
    AudioObjectID device(const std::string& uid);
    // A tap (with `description`) on an aggregate device whose main device is the default
    // output, as the system-audio capture builds them. Returns the aggregate (and the tap).
    AudioObjectID tapAggregate(const TapDescription& description, AudioObjectID* tapOut = nullptr);
    // A sine file in the test's folder.
    std::string tone(double frequency, double seconds, int channels = 2);

    tolvek::testing::TempDir folder;
    std::unique_ptr<tolvek::testing::PulseServer> server;
    std::shared_ptr<pulse::PulseAudioBackend> backend;
};

// Runs an I/O procedure on a device and keeps what its cycles bring, downmixed to mono.
class Capture {
public:
    Capture(AudioBackend& backend, AudioObjectID device);
    ~Capture();
    OSStatus start();
    void stop();
    // Waits until `seconds` of audio (at the stream's rate) have arrived since the call.
    bool waitForMore(double seconds, double timeoutSeconds = 10.0);
    std::vector<float> samples() const;
    // The last `seconds` of what arrived.
    std::vector<float> last(double seconds) const;
    double rate() const { return rate_; }
    std::uint32_t largestCycle() const;
    std::size_t cycles() const;
    // Input host times of every cycle, in arrival order.
    std::vector<std::uint64_t> hostTimes() const;

private:
    AudioBackend& backend_;
    AudioObjectID device_;
    double rate_ = 0;
    AudioDeviceIOProcID proc_ = 0;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<float> samples_;
    std::vector<std::uint32_t> cycleFrames_;
    std::vector<std::uint64_t> hostTimes_;
    // Last, so it is gone (its thread joined) before what its cycles touch.
    dispatch::SerialQueue queue_{"test.capture"};
};

// Counts the calls of a listener on one property.
class ListenerCount {
public:
    ListenerCount(AudioBackend& backend, AudioObjectID object, AudioObjectPropertyAddress address);
    ~ListenerCount();
    int count() const { return count_.load(); }
    // Waits until the listener has been called at least `calls` times.
    bool waitFor(int calls, double timeoutSeconds = 10.0) const;

private:
    AudioBackend& backend_;
    AudioObjectID object_;
    AudioObjectPropertyAddress address_;
    ListenerToken token_ = 0;
    std::atomic<int> count_{0};
    dispatch::SerialQueue queue_{"test.listener"};
};

// The RMS of the `frequency` component of a signal, from one DFT bin.
double toneRms(const std::vector<float>& samples, double rate, double frequency);
double dbfs(double rms);

// Polls `condition` until it holds or `timeoutSeconds` pass.
bool eventually(const std::function<bool()>& condition, double timeoutSeconds = 10.0);

} // namespace tolvek::audio::testing
