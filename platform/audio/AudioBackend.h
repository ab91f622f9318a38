#pragma once

#include "platform/audio/AudioTypes.h"
#include "platform/audio/CapturePermission.h"
#include "platform/audio/TapDescription.h"
#include "platform/dispatch/Executor.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::audio {

// Dictionaries of the object model (an aggregate device's composition): string keys,
// values that keep booleans apart from numbers.
using AudioDictionary = nlohmann::json;

// Called on the queue given at registration whenever the property may have changed.
using PropertyListener = std::function<void()>;
using ListenerToken = std::uint64_t;

// One I/O cycle of a running device, called on the queue given at creation: the captured
// input (a list with no buffers when the device has no input streams) with the host time
// of its first frame, and the output buffers to fill (zeroed) with the host time at which
// they will be heard. The buffers belong to the cycle: copy what you keep.
using IOBlock = std::function<void(const AudioTimeStamp& now, const AudioBufferList& inputData, const AudioTimeStamp& inputTime,
                                   AudioBufferList& outputData, const AudioTimeStamp& outputTime)>;
using AudioDeviceIOProcID = std::uint64_t;

// The operations every audio backend provides. Objects are addressed by id (the system
// object is 1); properties by selector, scope and element. Every operation answers with
// a status (0 for success) and never throws; callers turn statuses into their own errors.
// All operations may be called from any thread, including the queues they deliver on.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Properties. Plain data (numbers, id lists, stream descriptions, buffer-list layouts)
    // travels as bytes: `ioSize` holds the room given and receives the bytes written.
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool& settable) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                                     void* data) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                                     const void* data) = 0;
    // A text property. `qualifier` selects one entry of a keyed property (the name of a
    // data source by its id). A success may still carry no string.
    virtual OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::optional<std::uint32_t> qualifier, std::optional<std::string>& value) = 0;
    virtual OSStatus getPropertyDictionary(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::optional<AudioDictionary>& value) = 0;
    virtual OSStatus getTapDescription(AudioObjectID tap, std::optional<TapDescription>& value) = 0;

    // Listeners. After removal returns, the listener is never called again (a call already
    // queued does nothing).
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::Executor& queue,
                                         PropertyListener listener, ListenerToken& token) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerToken token) = 0;

    // I/O procedures. A created procedure runs between start and stop; a cycle already
    // queued when stop returns is dropped.
    virtual OSStatus createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block, AudioDeviceIOProcID& procID) = 0;
    virtual OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    // Process taps and private aggregate devices.
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // Whether capture of this kind may go ahead. Answers at once and never asks the user:
    // there is nobody to ask on this platform.
    virtual CapturePermission capturePermission(CaptureKind kind) = 0;
};

} // namespace tolvek::audio
