#pragma once

// The objects a simulated audio system is made of, and the small helpers the files that
// implement SimAudioBackend share. Included only by those files.

#include "platform/audio/sim/SimAudioBackend.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvek::audio::sim {

inline constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
inline constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

inline std::uint64_t secondsToTicks(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

// Host ticks taken by `frames` frames at `rate`.
inline std::uint64_t framesToTicks(std::uint64_t frames, double rate) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

// Sample data of one cycle: a buffer list and the memory its buffers point into.
struct CycleBuffers {
    AudioBufferListStorage list;
    std::vector<std::unique_ptr<std::byte[]>> memory;

    CycleBuffers(const std::vector<SimStreamFormat>& formats, std::uint32_t frames) : list(count(formats)) {
        std::uint32_t index = 0;
        for (const SimStreamFormat& f : formats) {
            for (std::uint32_t b = 0; b < f.bufferCount(); ++b, ++index) {
                std::uint32_t channels = f.interleaved ? f.channels : 1;
                std::uint32_t bytes = frames * channels * f.bytesPerSample();
                memory.push_back(std::make_unique<std::byte[]>(bytes));
                AudioBuffer& buffer = list.get()->mBuffers[index];
                buffer.mNumberChannels = channels;
                buffer.mDataByteSize = bytes;
                buffer.mData = memory.back().get();
            }
        }
    }

    static std::uint32_t count(const std::vector<SimStreamFormat>& formats) {
        std::uint32_t n = 0;
        for (const SimStreamFormat& f : formats) n += f.bufferCount();
        return n;
    }
};

struct SimAudioBackend::Stream {
    AudioObjectID id = 0;
    AudioObjectID device = 0;
    bool input = true;
    std::size_t entry = 0; // index into the device's stream formats of that direction
};

struct SimAudioBackend::Device {
    AudioObjectID id = 0;
    SimDevice spec; // stream rates follow sample-rate changes
    bool present = true;
    bool aggregate = false;
    AudioDictionary composition;
    AudioObjectID mainDevice = 0;
    AudioObjectID tap = 0;
    std::optional<std::size_t> tapEntry; // input entry that carries the tap
    std::vector<AudioObjectID> inputStreamIDs;
    std::vector<AudioObjectID> outputStreamIDs;
    SimPlayedAudio played;
};

struct SimAudioBackend::Process {
    AudioObjectID id = 0;
    SimProcess spec;
    bool present = true; // in the process object list
    bool exited = false; // gone from the process table as well
};

struct SimAudioBackend::Tap {
    AudioObjectID id = 0;
    TapDescription description;
    SimStreamFormat format;
};

struct SimAudioBackend::IOProc {
    AudioDeviceIOProcID id = 0;
    AudioObjectID device = 0;
    dispatch::Executor* queue = nullptr;
    std::shared_ptr<IOBlock> block;
    bool running = false;
    bool silent = false;
    // Cleared at stop: cycles queued for a finished run see it and do nothing.
    std::shared_ptr<std::atomic<bool>> session;
    std::uint64_t runStart = 0;   // host tick of the first frame since the last (re)start
    std::uint64_t framesDone = 0; // frames delivered since runStart
    std::int64_t frameCursor = 0; // frame index of the signal timeline
    std::uint64_t nextDue = 0;    // when the next cycle is complete
};

struct SimAudioBackend::PendingListChange {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    bool grow;
};

} // namespace tolvek::audio::sim
