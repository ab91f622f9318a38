#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/PropertyValue.h"
#include "platform/audio/pulse/PulseIOPlan.h"
#include "platform/audio/pulse/PulseServerState.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::audio::pulse {

// The audio object model over a sound server's state: which object id stands for which
// sink, source, stream or client process, what each property answers, and the taps and
// private aggregate devices this process made. Pure data: the backend feeds it the
// server's state and guards it with its lock.
//
// Mapping: input devices are the sources that are not monitors, output devices the sinks;
// UID = the server's name, name = its description. A device's data source is its active
// port. Process objects are the playback and recording streams of one client process.
// Ids stay with their object (a device that comes back under its name keeps its id); a
// device that went away answers only "alive" (0). A device that came back is a new one
// on the server (its streams ended with the old one) under a new index, which
// serverIndices() shows even where every answer is as before.
class PulseObjectModel {
public:
    struct Tap {
        TapDescription description; // as the backend honours it
        PulseStreamFormat format;
    };
    struct Aggregate {
        std::string uid;
        std::string name;
        AudioDictionary composition;
        std::string mainDevice; // sink name
        AudioObjectID tap = kAudioObjectUnknown;
        PulseStreamFormat format; // of the tap's input stream
        int runningProcs = 0;
    };

    PulseObjectModel();

    // The server's state now; ids are given to objects seen for the first time.
    void setState(PulseServerState state);
    // The connection is gone: every property of the server's objects fails.
    void setDisconnected();
    bool connected() const { return connected_; }
    const PulseServerState& state() const { return state_; }

    OSStatus lookup(AudioObjectID object, const AudioObjectPropertyAddress& address, std::optional<std::uint32_t> qualifier,
                    PropertyValue& value) const;
    bool isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
    // An object that listeners may be added to.
    bool knows(AudioObjectID object) const;
    // The server's indices behind what `address` of `object` answers: a present device's
    // own index; for the device list, every device's; none for the rest.
    std::vector<std::uint32_t> serverIndices(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

    // The source whose mute a device's input mute is; none for anything else.
    const PulseDevice* mutableSource(AudioObjectID object) const;

    AudioObjectID addTap(const TapDescription& description);
    bool removeTap(AudioObjectID tap);
    OSStatus addAggregate(const AudioDictionary& description, AudioObjectID& device);
    bool removeAggregate(AudioObjectID device);
    void setAggregateRunning(AudioObjectID device, bool running);
    const Aggregate* aggregate(AudioObjectID device) const;

    // What an I/O procedure on `device` records or plays; fails with the status to answer.
    OSStatus plan(AudioObjectID device, PulseIOPlan& plan) const;
    // The playback streams (sink-input indices) a selective tap's aggregate follows now:
    // those on its main device whose process the tap includes.
    std::vector<std::uint32_t> followedStreams(AudioObjectID aggregate) const;

private:
    enum class Kind { sink, source, stream, process, tap, aggregate };
    struct Entry {
        Kind kind;
        std::string key;         // device or process key
        bool input = false;      // streams: direction
        AudioObjectID owner = 0; // streams: their device
    };

    AudioObjectID idFor(Kind kind, const std::string& key, bool input = false, AudioObjectID owner = 0);
    AudioObjectID knownID(Kind kind, const std::string& key, bool input = false) const;
    static std::string keyOf(Kind kind, const std::string& key, bool input);
    const Entry* entry(AudioObjectID id) const;
    const PulseDevice* device(const Entry& entry) const;
    const PulseProcess* process(const std::string& key) const;
    AudioObjectID processID(const PulseProcess& process) const;

    OSStatus lookupSystem(AudioObjectPropertySelector selector, PropertyValue& value) const;
    OSStatus lookupDevice(const PulseDevice& device, const AudioObjectPropertyAddress& address, std::optional<std::uint32_t> qualifier,
                          PropertyValue& value) const;
    OSStatus lookupAggregate(AudioObjectID id, const Aggregate& aggregate, const AudioObjectPropertyAddress& address,
                             PropertyValue& value) const;
    OSStatus lookupStream(const Entry& entry, AudioObjectPropertySelector selector, PropertyValue& value) const;
    OSStatus lookupProcess(const PulseProcess& process, const AudioObjectPropertyAddress& address, PropertyValue& value) const;
    OSStatus lookupTap(const Tap& tap, AudioObjectPropertySelector selector, PropertyValue& value) const;

    bool connected_ = false; // until the first state arrives
    PulseServerState state_;
    std::vector<PulseProcess> processes_;
    AudioObjectID nextID_ = 2;
    std::map<std::string, AudioObjectID> ids_;
    std::map<AudioObjectID, Entry> entries_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
};

} // namespace tolvek::audio::pulse
