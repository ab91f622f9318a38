/*
 * Serves property queries and writes by taking the lock, applying injected failures and then
 * reading the value through lookup(). Each getter accepts one kind of value and rejects the
 * others, and output arguments are cleared first so that an error leaves no stale result. Size and
 * data calls are linked: a size query can queue a simulated list change, which the next data read
 * of that property consumes.
 */
#include "platform/audio/sim/SimObjects.h"

#include <cstring>

namespace tolvek::audio::sim {

// ---------------------------------------------------------------------------------------
// Properties

bool SimAudioBackend::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard lock(mutex_);
    Value value;
    // Injected failures are not consulted, so asking whether a property exists neither fails by
    // rule nor uses up a rule's count.
    return lookup(object, address, std::nullopt, value) == kAudioHardwareNoError;
}

OSStatus SimAudioBackend::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool& settable) {
    std::lock_guard lock(mutex_);
    settable = false;
    Value value;
    // kAudioHardwareNoError is zero, so a non-zero status is an error. A property that exists but
    // cannot be written returns success with settable false.
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (address.mSelector == kAudioDevicePropertyMute) {
        const Device* d = findDevice(object);
        settable = d && d->spec.mute && d->spec.mute->settable;
    }
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size) {
    std::lock_guard lock(mutex_);
    size = 0;
    if (auto status = injectedFailure(SimFailure::Operation::size, object, &address)) return *status;
    if (auto status = injectedFailure(SimFailure::Operation::read, object, &address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::data) return kAudioHardwareBadPropertySizeError;
    // Called for its side effect, so the result is ignored. The size reported below is still the
    // one from before the change, which makes the following read disagree with it.
    injectedFailure(SimFailure::Operation::listChange, object, &address);
    size = static_cast<std::uint32_t>(value.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& ioSize,
                                          void* data) {
    std::lock_guard lock(mutex_);
    std::uint32_t room = ioSize;
    // The caller's capacity is kept in room and ioSize is zeroed, so the error returns below
    // report no bytes; it is restored just before the copy.
    ioSize = 0;
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::data) return kAudioHardwareBadPropertySizeError;
    if (room > 0 && data == nullptr) return kAudioHardwareIllegalOperationError;
    auto pending = std::find_if(pendingListChanges_.begin(), pendingListChanges_.end(),
                                [&](const PendingListChange& p) { return p.object == object && p.address == address; });
    if (pending != pendingListChanges_.end()) {
        // Erasing destroys the entry, so grow is copied first. Each queued change affects a single
        // read, and a retry sees the real list unless another change is queued.
        bool grow = pending->grow;
        pendingListChanges_.erase(pending);
        // The list changed since the size was asked: a grown list no longer fits, a shrunk
        // one has lost its last entry.
        if (grow) return kAudioHardwareBadPropertySizeError;
        // One four-byte ID is cut off: a list of three devices announced as 12 bytes is delivered
        // as 8. An empty list is left alone.
        if (value.isList && value.bytes.size() >= sizeof(AudioObjectID)) value.bytes.resize(value.bytes.size() - 4);
    }
    ioSize = room;
    return value.copyTo(ioSize, data);
}

OSStatus SimAudioBackend::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                                          const void* data) {
    std::lock_guard lock(mutex_);
    if (auto status = injectedFailure(SimFailure::Operation::write, object, &address)) return *status;
    Value value;
    // Looking the property up first keeps bad-object and unknown-property errors distinct from the
    // unsupported-operation error for properties that exist but are read-only. It also rejects
    // absent devices and a mute address without input scope.
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    Device* d = findDevice(object);
    if (address.mSelector != kAudioDevicePropertyMute || !d || !d->spec.mute || !d->spec.mute->settable) {
        return kAudioHardwareUnsupportedOperationError;
    }
    if (size != sizeof(std::uint32_t) || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::uint32_t muted;
    std::memcpy(&muted, data, sizeof muted);
    // Any non-zero number means muted, so writing 2 to a muted device changes nothing. Listeners
    // are notified only when the state flips.
    if (d->spec.mute->muted != (muted != 0)) {
        d->spec.mute->muted = muted != 0;
        notify(d->id, kAudioDevicePropertyMute, kInput);
    }
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::optional<std::uint32_t> qualifier, std::optional<std::string>& text) {
    std::lock_guard lock(mutex_);
    text.reset();
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    // The qualifier picks the data source whose name is wanted; other properties ignore it.
    if (OSStatus status = lookup(object, address, qualifier, value)) return status;
    if (value.kind != Value::Kind::string) return kAudioHardwareUnknownPropertyError;
    text = value.text;
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getPropertyDictionary(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::optional<AudioDictionary>& dictionary) {
    std::lock_guard lock(mutex_);
    dictionary.reset();
    if (auto status = valueFailure(object, address)) return *status;
    Value value;
    if (OSStatus status = lookup(object, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::dictionary) return kAudioHardwareUnknownPropertyError;
    dictionary = value.dictionary;
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::getTapDescription(AudioObjectID tap, std::optional<TapDescription>& description) {
    std::lock_guard lock(mutex_);
    description.reset();
    // The caller passes only the tap ID, so the full address is built here, letting failure rules
    // that filter by selector or scope apply to this read as well.
    AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kGlobal, kAudioObjectPropertyElementMain};
    if (auto status = valueFailure(tap, address)) return *status;
    Value value;
    if (OSStatus status = lookup(tap, address, std::nullopt, value)) return status;
    if (value.kind != Value::Kind::tap) return kAudioHardwareUnknownPropertyError;
    description = value.tap;
    return kAudioHardwareNoError;
}

} // namespace tolvek::audio::sim
