/*
 * Shared helpers for audio backend tests. ScopedSim builds a simulated backend from a scenario and
 * installs it, the read functions fetch properties through the AudioBackend interface and so serve
 * other backends too, and copyCycle keeps an I/O cycle's data for later checks. A failed read is
 * recorded as a non-fatal test failure, and the caller still gets a value back.
 */
#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/sim/SimAudioBackend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::audio::testing {

// A simulation on virtual time, in place as the audio backend while this lives.
struct ScopedSim {
    // Members are initialised in this order: the clock must exist before the backend is created
    // with it, and the scope needs the backend. Destruction runs the other way, so the scope ends
    // first.
    std::shared_ptr<ManualAudioClock> clock = std::make_shared<ManualAudioClock>();
    std::shared_ptr<sim::SimAudioBackend> backend;
    ScopedAudioBackend scope;

    explicit ScopedSim(sim::SimScenario scenario)
        : backend(sim::SimAudioBackend::create(std::move(scenario), clock)), scope(backend) {}
    explicit ScopedSim(const std::string& json) : ScopedSim(sim::SimScenario::parse(json)) {}
    AudioObjectID id(const std::string& uid) const { return backend->deviceID(uid); }
    // Adds the failures of a scenario's "failures" list, given as its JSON items.
    void fail(const std::string& failures) {
        // The items are wrapped into a whole scenario so that the normal parser checks them; a bad
        // item throws before a failure is added.
        for (const auto& f : sim::SimScenario::parse(R"({"failures": [)" + failures + "]}").failures) {
            backend->addFailure(f);
        }
    }
};

inline AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

template <class T>
T readValue(AudioBackend& backend, AudioObjectID object, AudioObjectPropertyAddress address) {
    // Starts at zero, which is what a caller normally sees after a failed read.
    T value{};
    std::uint32_t size = sizeof value;
    EXPECT_EQ(backend.getPropertyData(object, address, size, &value), 0) << fourCCText(address.mSelector);
    return value;
}

inline std::vector<AudioObjectID> readIDs(AudioBackend& backend, AudioObjectID object, AudioObjectPropertyAddress address) {
    std::uint32_t size = 0;
    EXPECT_EQ(backend.getPropertyDataSize(object, address, size), 0);
    // An ID takes 4 bytes, so a size of 12 makes room for three.
    std::vector<AudioObjectID> ids(size / 4);
    EXPECT_EQ(backend.getPropertyData(object, address, size, ids.data()), 0);
    // The second call can lower the size: if 8 bytes come back after 12 were announced, two IDs
    // remain and no zero is left at the end.
    ids.resize(size / 4);
    return ids;
}

inline std::string readString(AudioBackend& backend, AudioObjectID object, AudioObjectPropertyAddress address) {
    std::optional<std::string> value;
    EXPECT_EQ(backend.getPropertyString(object, address, std::nullopt, value), 0);
    // Keeps a successful read without a string distinct from an empty string.
    return value.value_or("<none>");
}

// One delivered I/O cycle, copied out of the cycle's buffers.
struct Cycle {
    std::uint64_t inputHostTime = 0;
    double inputSampleTime = 0;
    std::vector<std::uint32_t> channels;     // per input buffer
    std::vector<std::vector<float>> samples; // per input buffer (float streams)
    std::vector<std::uint32_t> byteSizes;    // per input buffer
};

inline Cycle copyCycle(const AudioBufferList& input, const AudioTimeStamp& inputTime) {
    Cycle cycle;
    cycle.inputHostTime = inputTime.mHostTime;
    cycle.inputSampleTime = inputTime.mSampleTime;
    for (std::uint32_t i = 0; i < input.mNumberBuffers; ++i) {
        const AudioBuffer& b = input.mBuffers[i];
        cycle.channels.push_back(b.mNumberChannels);
        cycle.byteSizes.push_back(b.mDataByteSize);
        // Reads the bytes as 4-byte floats, so 1764 bytes give 441 values; for other sample
        // formats only the byte size is meaningful.
        std::vector<float> values(b.mDataByteSize / 4);
        std::memcpy(values.data(), b.mData, values.size() * 4);
        cycle.samples.push_back(std::move(values));
    }
    return cycle;
}

} // namespace tolvek::audio::testing
