/*
 * Hands each call with its arguments to one shared target and returns the target's answer
 * unchanged. It holds no state besides that pointer, so object ids, listener tokens and procedure
 * ids are the target's own and work on either object. Calls that the target makes on itself do not
 * pass through here, so an override sees only what callers ask of the wrapper.
 */
#pragma once

#include "platform/audio/AudioBackend.h"

#include <memory>
#include <utility>

namespace tolvek::audio::testing {

// Passes every operation to another backend; tests override the few they want to watch
// or change (for example to keep an I/O block and call it later themselves).
class ForwardingAudioBackend : public AudioBackend {
public:
    // `target` must not be null, since each operation goes straight to it. Ownership is shared, so
    // it lives at least as long as this object.
    explicit ForwardingAudioBackend(std::shared_ptr<AudioBackend> target) : target_(std::move(target)) {}
    // Lets a test or an override reach the behaviour underneath without passing through the
    // overrides again.
    AudioBackend& target() { return *target_; }

    bool hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override { return target_->hasProperty(o, a); }
    OSStatus isPropertySettable(AudioObjectID o, const AudioObjectPropertyAddress& a, bool& settable) override {
        return target_->isPropertySettable(o, a, settable);
    }
    OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, std::uint32_t& size) override {
        return target_->getPropertyDataSize(o, a, size);
    }
    // `size` goes on by reference, so the target sees the caller's room in `data` and the caller
    // sees what the target reports back.
    OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, std::uint32_t& size, void* data) override {
        return target_->getPropertyData(o, a, size, data);
    }
    OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, std::uint32_t size, const void* data) override {
        return target_->setPropertyData(o, a, size, data);
    }
    // `q` qualifies the question where the address is not enough, for example the id of the data
    // source whose name is wanted.
    OSStatus getPropertyString(AudioObjectID o, const AudioObjectPropertyAddress& a, std::optional<std::uint32_t> q,
                               std::optional<std::string>& value) override {
        return target_->getPropertyString(o, a, q, value);
    }
    OSStatus getPropertyDictionary(AudioObjectID o, const AudioObjectPropertyAddress& a,
                                   std::optional<AudioDictionary>& value) override {
        return target_->getPropertyDictionary(o, a, value);
    }
    OSStatus getTapDescription(AudioObjectID tap, std::optional<TapDescription>& value) override {
        return target_->getTapDescription(tap, value);
    }
    // The listener is moved on, so an override that wants to keep it must copy it before
    // forwarding.
    OSStatus addPropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, dispatch::Executor& queue,
                                 PropertyListener listener, ListenerToken& token) override {
        return target_->addPropertyListener(o, a, queue, std::move(listener), token);
    }
    OSStatus removePropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, ListenerToken token) override {
        return target_->removePropertyListener(o, a, token);
    }
    // As with listeners, a block that is to be called later by the test has to be copied before
    // this call takes it.
    OSStatus createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block, AudioDeviceIOProcID& procID) override {
        return target_->createIOProc(device, queue, std::move(block), procID);
    }
    // The id goes to the target as it is. An override of createIOProc that hands out ids of its
    // own must therefore also override this, startDevice and stopDevice.
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return target_->destroyIOProc(device, procID);
    }
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) override { return target_->startDevice(device, procID); }
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) override { return target_->stopDevice(device, procID); }
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override {
        return target_->createProcessTap(description, tap);
    }
    OSStatus destroyProcessTap(AudioObjectID tap) override { return target_->destroyProcessTap(tap); }
    OSStatus createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) override {
        return target_->createAggregateDevice(description, device);
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override { return target_->destroyAggregateDevice(device); }
    CapturePermission capturePermission(CaptureKind kind) override { return target_->capturePermission(kind); }

private:
    std::shared_ptr<AudioBackend> target_;
};

} // namespace tolvek::audio::testing
