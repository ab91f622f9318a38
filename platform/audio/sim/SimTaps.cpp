/*
 * Simulates process taps and aggregate devices over object lists guarded by mutex_, which the four
 * methods hold from start to end. A tap is created first; an aggregate description then names it
 * by uuid, and the new device copies its main device's streams and appends the tap as one more
 * input. Both create methods set the out id to kAudioObjectUnknown before anything can fail, so a
 * caller gets a real id only on success.
 */
#include "platform/audio/sim/SimObjects.h"

#include <cstdio>

namespace tolvek::audio::sim {

namespace {

// The number becomes the last twelve hex digits, zero-padded: 26 ends in 00000000001A. The text
// keeps the usual 36 characters while the number fits in 48 bits.
std::string tapUUID(std::uint64_t number) {
    char text[40];
    std::snprintf(text, sizeof text, "5A4D0000-0000-4000-8000-%012llX", static_cast<unsigned long long>(number));
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Taps and aggregate devices

OSStatus SimAudioBackend::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    std::lock_guard lock(mutex_);
    tap = kAudioObjectUnknown;
    // Checked before any id or tap number is taken, so a failed creation does not shift the
    // numbering of later taps.
    if (auto status = injectedFailure(SimFailure::Operation::tapCreate, kAudioObjectUnknown, nullptr)) return *status;
    auto entry = std::make_unique<Tap>();
    entry->id = allocateID();
    entry->description = description;
    if (entry->description.uuid.empty()) entry->description.uuid = tapUUID(nextTapNumber_);
    // Counts taps that brought their own uuid too, so a generated uuid depends on how many taps
    // were created before it.
    ++nextTapNumber_;
    // A set tapFormat_ replaces the whole format, channel count included, so isMono matters only
    // in the other branch.
    if (tapFormat_) {
        entry->format = *tapFormat_;
    } else {
        const Device* output = findDevice(defaultOutput_);
        entry->format.sampleRate = output ? nominalRate(*output) : 48000.0;
        entry->format.channels = description.isMono ? 1 : 2;
        entry->format.interleaved = true;
    }
    tap = entry->id;
    taps_.push_back(std::move(entry));
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->id == tap; });
    if (it == taps_.end()) return kAudioHardwareBadObjectError;
    taps_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::createAggregateDevice(const AudioDictionary& description, AudioObjectID& device) {
    std::lock_guard lock(mutex_);
    device = kAudioObjectUnknown;
    if (auto status = injectedFailure(SimFailure::Operation::aggregateCreate, kAudioObjectUnknown, nullptr)) {
        return *status;
    }
    if (!description.is_object()) return kAudioHardwareIllegalOperationError;
    // A missing key and a value that is not a string both read as empty, so the checks below treat
    // them alike.
    auto textOf = [&](const char* key) -> std::string {
        auto it = description.find(key);
        return it != description.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string uid = textOf("uid");
    if (uid.empty() || deviceByUid(uid)) return kAudioHardwareIllegalOperationError;
    std::string mainUid = textOf("master");
    // Without a "master" entry the first subdevice supplies the main device.
    if (mainUid.empty() && description.contains("subdevices") && description["subdevices"].is_array() &&
        !description["subdevices"].empty() && description["subdevices"][0].is_object()) {
        mainUid = description["subdevices"][0].value("uid", "");
    }
    Device* main = deviceByUid(mainUid);
    // An aggregate cannot be the main device of another aggregate.
    if (!main || !main->present || main->aggregate) return kAudioHardwareBadDeviceError;
    Tap* tap = nullptr;
    if (description.contains("taps")) {
        const AudioDictionary& taps = description["taps"];
        // At most one tap is accepted; an empty array passes and builds an aggregate without a
        // tap.
        if (!taps.is_array() || taps.size() > 1) return kAudioHardwareIllegalOperationError;
        for (const AudioDictionary& entry : taps) {
            if (!entry.is_object() || !entry.contains("uid") || !entry["uid"].is_string()) {
                return kAudioHardwareIllegalOperationError;
            }
            for (auto& t : taps_) {
                if (t->description.uuid == entry["uid"].get<std::string>()) tap = t.get();
            }
            if (!tap) return kAudioHardwareBadObjectError;
        }
    }

    // All checks on the description are done by now, so a rejected one uses no id and leaves
    // devices_ untouched.
    auto aggregate = std::make_unique<Device>();
    aggregate->id = allocateID();
    aggregate->aggregate = true;
    aggregate->composition = description;
    aggregate->mainDevice = main->id;
    aggregate->spec.uid = uid;
    aggregate->spec.name = textOf("name");
    aggregate->spec.transport = kAudioDeviceTransportTypeAggregate;
    aggregate->spec.ioFrames = main->spec.ioFrames;
    aggregate->spec.hostTimeOffset = main->spec.hostTimeOffset;
    aggregate->spec.signal = SimSignal{SimSignal::Kind::silence};
    aggregate->spec.inputStreams = main->spec.inputStreams;
    aggregate->spec.outputStreams = main->spec.outputStreams;
    if (tap) {
        // The aggregate resamples the tap to its own rate.
        SimStreamFormat format = tap->format;
        format.sampleRate = nominalRate(*main);
        aggregate->tap = tap->id;
        // Taken before the push_back, so it is the index of the tap's stream: 1 when the main
        // device has one input stream, 0 when it has none.
        aggregate->tapEntry = aggregate->spec.inputStreams.size();
        aggregate->spec.inputStreams.push_back(format);
    }
    // Must follow the stream setup above, because it works from the aggregate as it stands here.
    makeStreamObjects(*aggregate, [this] { return allocateID(); });
    // Read before the move below, which leaves the pointer null.
    device = aggregate->id;
    devices_.push_back(std::move(aggregate));
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyAggregateDevice(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    // Matching on the aggregate flag as well keeps an ordinary device from being destroyed through
    // this call.
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->id == device && d->aggregate; });
    if (it == devices_.end()) return kAudioHardwareBadDeviceError;
    // Taken before any proc is removed, so that notifyRunningChange has the earlier state to
    // compare with.
    RunningState before = runningState();
    for (auto p = procs_.begin(); p != procs_.end();) {
        if (p->second->device == device) {
            if (p->second->session) p->second->session->store(false);
            // erase returns the next entry, which is why only the other branch advances the
            // iterator.
            p = procs_.erase(p);
        } else {
            ++p;
        }
    }
    std::erase_if(streams_, [&](const auto& s) { return s->device == device; });
    devices_.erase(it);
    notifyRunningChange(before);
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    return kAudioHardwareNoError;
}

} // namespace tolvek::audio::sim
