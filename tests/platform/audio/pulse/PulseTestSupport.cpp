/*
 * Gives audio tests a sound server of their own, a backend connected to it, and tools to record
 * and measure what comes through. The fixture starts the server, then connects to its address; its
 * helpers find devices, build tap aggregates and write tone files. Recorders and listener counters
 * register callbacks that run on their own queues, and test threads read the results under a mutex
 * or through an atomic. They hold the backend by reference, so they must be destroyed before it
 * is.
 */
#include "tests/platform/audio/pulse/PulseTestSupport.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace tolvek::audio::testing {

void PulseBackendTest::SetUp() {
    server = std::make_unique<tolvek::testing::PulseServer>();
    pulse::PulseConnectOptions options;
    options.server = server->address();
    backend = pulse::PulseAudioBackend::connect(options);
}

void PulseBackendTest::TearDown() {
    // The backend goes first, while the server it is connected to still exists.
    backend.reset();
    server.reset();
}

AudioObjectID PulseBackendTest::device(const std::string& uid) {
    for (AudioObjectID id : readIDs(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices))) {
        std::optional<std::string> value;
        // A device whose UID can't be read is skipped, not treated as an error.
        if (backend->getPropertyString(id, at(kAudioDevicePropertyDeviceUID), std::nullopt, value) == 0 && value == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

AudioObjectID PulseBackendTest::tapAggregate(const TapDescription& description, AudioObjectID* tapOut) {
    AudioObjectID tap = kAudioObjectUnknown;
    // A failure is recorded but the method carries on, since gtest's ASSERT macros can't be used
    // in a function that returns a value.
    EXPECT_EQ(backend->createProcessTap(description, tap), 0);
    if (tapOut) *tapOut = tap;
    auto output = readValue<AudioObjectID>(*backend, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice));
    std::string outputUID = readString(*backend, output, at(kAudioDevicePropertyDeviceUID));
    std::string tapUID = readString(*backend, tap, at(kAudioTapPropertyUID));
    // The default output is both the master and the only subdevice, with drift 0, while the tap
    // gets drift 1. Building the aggregate's UID from the tap's keeps aggregates on different taps
    // apart.
    AudioDictionary composition{{"name", "Test Capture"},
                                {"uid", "test.aggregate." + tapUID},
                                {"master", outputUID},
                                {"private", true},
                                {"stacked", false},
                                {"tapautostart", true},
                                {"subdevices", {{{"uid", outputUID}, {"drift", 0}}}},
                                {"taps", {{{"uid", tapUID}, {"drift", 1}}}}};
    AudioObjectID aggregate = kAudioObjectUnknown;
    EXPECT_EQ(backend->createAggregateDevice(composition, aggregate), 0);
    return aggregate;
}

std::string PulseBackendTest::tone(double frequency, double seconds, int channels) {
    // Only whole hertz reach the name: 440.0 and 440.9 share tone-440.wav, whatever their length
    // or channels.
    std::string path = folder.file("tone-" + std::to_string(static_cast<int>(frequency)) + ".wav");
    tolvek::testing::writeSineWav(path, frequency, seconds, 0.5, channels);
    return path;
}

// ---------------------------------------------------------------------------------------

Capture::Capture(AudioBackend& backend, AudioObjectID device) : backend_(backend), device_(device) {
    rate_ = readValue<double>(backend, device, at(kAudioDevicePropertyNominalSampleRate));
    // This only registers the callback; start() sets the device running.
    EXPECT_EQ(backend.createIOProc(
                  device, queue_,
                  [this](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp& inputTime, AudioBufferList&,
                         const AudioTimeStamp&) {
                      // A cycle without input buffers leaves no trace, not even in cycles().
                      if (input.mNumberBuffers == 0) return;
                      const AudioBuffer& buffer = input.mBuffers[0];
                      // At least one channel, so the divisions below never divide by zero.
                      const std::uint32_t channels = std::max<std::uint32_t>(buffer.mNumberChannels, 1);
                      const auto* data = static_cast<const float*>(buffer.mData);
                      // A float sample takes 4 bytes, so 4096 bytes of stereo are 4096 / (4 * 2) =
                      // 512 frames.
                      const std::uint32_t frames = buffer.mDataByteSize / (4 * channels);
                      std::lock_guard lock(mutex_);
                      for (std::uint32_t f = 0; f < frames; ++f) {
                          float sum = 0;
                          for (std::uint32_t c = 0; c < channels; ++c) sum += data[f * channels + c];
                          // Averaging keeps the level: 0.5 on both channels stays 0.5, while
                          // opposite signals cancel.
                          samples_.push_back(sum / static_cast<float>(channels));
                      }
                      // Pushed under the same lock as the host time, so both lists keep one entry
                      // per recorded cycle.
                      cycleFrames_.push_back(frames);
                      hostTimes_.push_back(inputTime.mHostTime);
                      arrived_.notify_all();
                  },
                  proc_),
              0);
}

Capture::~Capture() {
    stop();
    if (proc_) backend_.destroyIOProc(device_, proc_);
}

OSStatus Capture::start() {
    OSStatus status = backend_.startDevice(device_, proc_);
    // Set only on success, so stop() won't stop a device that failed to start.
    started_ = status == 0;
    return status;
}

void Capture::stop() {
    if (started_) backend_.stopDevice(device_, proc_);
    started_ = false;
}

bool Capture::waitForMore(double seconds, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // Counts from what is already held: at a rate of 48000, 0.5 seconds means 24000 further
    // frames. The wait releases the mutex so the callback can append, and returns false on
    // timeout.
    const std::size_t target = samples_.size() + static_cast<std::size_t>(seconds * rate_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return samples_.size() >= target; });
}

std::vector<float> Capture::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<float> Capture::last(double seconds) const {
    std::lock_guard lock(mutex_);
    // Asking for more than has arrived gives everything held.
    const std::size_t n = std::min(samples_.size(), static_cast<std::size_t>(seconds * rate_));
    return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
}

std::uint32_t Capture::largestCycle() const {
    std::lock_guard lock(mutex_);
    // With no cycles, max_element would return end(), which can't be dereferenced.
    return cycleFrames_.empty() ? 0 : *std::max_element(cycleFrames_.begin(), cycleFrames_.end());
}

std::size_t Capture::cycles() const {
    std::lock_guard lock(mutex_);
    return cycleFrames_.size();
}

std::vector<std::uint64_t> Capture::hostTimes() const {
    std::lock_guard lock(mutex_);
    return hostTimes_;
}

// ---------------------------------------------------------------------------------------

ListenerCount::ListenerCount(AudioBackend& backend, AudioObjectID object, AudioObjectPropertyAddress address)
    : backend_(backend), object_(object), address_(address) {
    EXPECT_EQ(backend.addPropertyListener(
                  object, address, queue_, [this] { ++count_; }, token_),
              0)
        << fourCCText(address.mSelector);
}

ListenerCount::~ListenerCount() {
    if (token_) backend_.removePropertyListener(object_, address_, token_);
}

bool ListenerCount::waitFor(int calls, double timeoutSeconds) const {
    // Extra calls still pass, so a test that needs an exact number must check count() too.
    return eventually([&] { return count_.load() >= calls; }, timeoutSeconds);
}

// ---------------------------------------------------------------------------------------

double toneRms(const std::vector<float>& samples, double rate, double frequency) {
    if (samples.empty()) return 0;
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / rate;
        re += samples[i] * std::cos(phase);
        im -= samples[i] * std::sin(phase);
    }
    // Over whole periods, a sine of amplitude A over N samples gives a magnitude of A * N / 2,
    // which this scales to A / sqrt(2): 0.5 becomes about 0.354. Partial periods make the result
    // approximate.
    return std::sqrt(2.0) * std::hypot(re, im) / static_cast<double>(samples.size());
}

// The floor keeps silence finite, at -240 dB.
double dbfs(double rms) { return 20.0 * std::log10(std::max(rms, 1e-12)); }

bool eventually(const std::function<bool()>& condition, double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition()) {
        // Checked after the condition, so the condition runs at least once even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tolvek::audio::testing
