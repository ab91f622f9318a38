/*
 * Implements the backend interface with fixed answers. Methods that return a status give back the
 * one passed to the constructor, and those with output arguments first reset them to empty values.
 * The two queries without a status say that no property exists and that the capture permission is
 * unknown. The reason text takes no part in these answers; AudioSystem.cpp finds this class by
 * dynamic_cast and reads it to explain the failure.
 */
#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioConstants.h"

#include <string>

namespace tolvek::audio {

// The backend in place when none can be used (unknown name, unreadable scenario, no sound
// server): every operation fails with the same status, so callers report their own
// operation text instead of silently seeing an empty machine. Tests derive from it to
// fake the few operations they need.
class UnavailableAudioBackend : public AudioBackend {
public:
    // The status should be a failure code: 0 would make the operations below report success with
    // empty results.
    explicit UnavailableAudioBackend(std::string reason = "no audio backend", OSStatus status = kAudioHardwareNotRunningError)
        : reason_(std::move(reason)), status_(status) {}

    // The reference is good only while the backend lives, so a caller that lets go of the backend
    // must copy the text.
    const std::string& reason() const { return reason_; }
    OSStatus status() const { return status_; }

    // There is no status to return here, so a caller that probes first sees a missing property and
    // not the failure.
    bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
    OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, bool& settable) override {
        // Outputs are reset before failing, so a caller that overlooks the status still reads a
        // defined value.
        settable = false;
        return status_;
    }
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t& size) override {
        size = 0;
        return status_;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t& ioSize, void*) override {
        // Zero says that no bytes were delivered; the caller's buffer is left untouched.
        ioSize = 0;
        return status_;
    }
    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*) override { return status_; }
    OSStatus getPropertyString(AudioObjectID, const AudioObjectPropertyAddress&, std::optional<std::uint32_t>,
                               std::optional<std::string>& value) override {
        value.reset();
        return status_;
    }
    OSStatus getPropertyDictionary(AudioObjectID, const AudioObjectPropertyAddress&, std::optional<AudioDictionary>& value) override {
        value.reset();
        return status_;
    }
    OSStatus getTapDescription(AudioObjectID, std::optional<TapDescription>& value) override {
        value.reset();
        return status_;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, dispatch::Executor&, PropertyListener,
                                 ListenerToken& token) override {
        // ListenerTable numbers its tokens from 1, so 0 cannot be mistaken for one of them. The
        // listener is dropped without being called.
        token = 0;
        return status_;
    }
    OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, ListenerToken) override { return status_; }
    OSStatus createIOProc(AudioObjectID, dispatch::Executor&, IOBlock, AudioDeviceIOProcID& procID) override {
        // The block is dropped too, so no I/O cycle will ever run it.
        procID = 0;
        return status_;
    }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID) override { return status_; }
    OSStatus startDevice(AudioObjectID, AudioDeviceIOProcID) override { return status_; }
    OSStatus stopDevice(AudioObjectID, AudioDeviceIOProcID) override { return status_; }
    OSStatus createProcessTap(const TapDescription&, AudioObjectID& tap) override {
        tap = kAudioObjectUnknown;
        return status_;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return status_; }
    OSStatus createAggregateDevice(const AudioDictionary&, AudioObjectID& device) override {
        device = kAudioObjectUnknown;
        return status_;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return status_; }
    // Without a sound system nobody can say whether capture would be allowed.
    CapturePermission capturePermission(CaptureKind) override { return CapturePermission::unknown; }

private:
    std::string reason_;
    OSStatus status_;
};

} // namespace tolvek::audio
