/*
 * Collects the default output device and, for each audio process, the devices it plays on, then
 * emits them as events. list() reads the default device first, because route() compares the
 * devices of each process with its UID. The small read helpers turn an AudioError into an empty
 * optional, so one unreadable property does not end the listing; other exceptions pass through. A
 * failed read of the process list ends it early, with an error in place of the routes.
 */
#include "engine/OutputsCommand.h"

#include "engine/Capture/AudioObjects.h"
#include "engine/Commands.h"
#include "engine/OptionalRead.h"
#include "engine/Protocol/EventEmitter.h"

namespace tolvek::engine {

using namespace tolvek::audio;

namespace {

template <class T>
std::optional<T> readNumber(AudioObjectID object, const AudioObjectPropertyAddress& address, const char* operation) {
    return orNone([&] { return AudioObjects::read<T>(object, address, T{}, operation); });
}

std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertySelector selector, const char* operation) {
    return orNone([&] { return AudioObjects::string(object, AudioObjects::address(selector), operation); });
}

std::optional<std::string> deviceUID(AudioObjectID device) {
    return readString(device, kAudioDevicePropertyDeviceUID, "read device UID");
}

protocol::OutputRoutingEvent route(AudioObjectID process, const std::optional<std::string>& defaultUID) {
    protocol::OutputRoutingEvent event;
    // An unreadable flag counts as not running: value_or gives 0, and 0 != 0 is false.
    event.runningOutput =
        readNumber<std::uint32_t>(process, AudioObjects::address(kAudioProcessPropertyIsRunningOutput), "read process running output")
            .value_or(0) != 0;
    // A process whose devices cannot be read is listed as playing nowhere.
    std::vector<AudioObjectID> devices =
        orNone([&] {
            return AudioObjects::objectIDs(process,
                                           AudioObjects::address(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput),
                                           "read process device list", AudioObjects::listReadAttempts);
        }).value_or(std::vector<AudioObjectID>{});
    event.bundleId = readString(process, kAudioProcessPropertyBundleID, "read process bundle id");
    event.pid = readNumber<std::int32_t>(process, AudioObjects::address(kAudioProcessPropertyPID), "read process pid").value_or(0);
    // Once one device matches, the flag stays true and later devices are not compared. With
    // devices A and B and default B, A leaves it false and B sets it.
    for (AudioObjectID device : devices) {
        // A device stays in the list when its name or UID cannot be read, with an empty string in
        // that place.
        event.devices.push_back({readString(device, kAudioObjectPropertyName, "read object name").value_or(""),
                                 deviceUID(device).value_or(""), AudioObjects::transportType(device)});
        // Two unreadable UIDs say nothing about the route: only a UID read on both sides
        // can put a process on the default output.
        if (!event.onDefaultOutput && defaultUID) event.onDefaultOutput = deviceUID(device) == defaultUID;
    }
    return event;
}

} // namespace

namespace Outputs {

Listing list() {
    Listing listing;
    AudioObjectID output =
        readNumber<std::uint32_t>(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyDefaultOutputDevice),
                                  "read default output device")
            .value_or(kAudioObjectUnknown);
    std::optional<std::string> defaultUID;
    if (output != kAudioObjectUnknown) {
        defaultUID = deviceUID(output);
        // An empty UID is treated like an unreadable one; otherwise a device that also reports an
        // empty UID would match it in route() and count as the default output.
        if (defaultUID && defaultUID->empty()) defaultUID.reset();
        listing.defaultOutput.name = readString(output, kAudioObjectPropertyName, "read object name").value_or("");
        listing.defaultOutput.uid = defaultUID.value_or("");
        listing.defaultOutput.sampleRate =
            readNumber<double>(output, AudioObjects::address(kAudioDevicePropertyNominalSampleRate), "read nominal sample rate")
                .value_or(0);
    }
    // Also runs when there is no default device, with kAudioObjectUnknown as the object.
    listing.defaultOutput.transport = AudioObjects::transportType(output);

    std::vector<AudioObjectID> processes;
    try {
        processes = AudioObjects::objectIDs(kAudioObjectSystemObject, AudioObjects::address(kAudioHardwarePropertyProcessObjectList),
                                            "read process object list", AudioObjects::listReadAttempts);
    } catch (const AudioError& e) {
        // The default output gathered above stays in the listing, so run() still emits it ahead of
        // this error.
        listing.error = protocol::ErrorEvent("process object list unavailable: " + e.description(), false);
        return listing;
    }
    for (AudioObjectID process : processes) listing.routes.push_back(route(process, defaultUID));
    return listing;
}

void run() {
    Listing listing = list();
    auto& emitter = protocol::EventEmitter::shared();
    emitter.emit(listing.defaultOutput);
    if (listing.error) emitter.emit(*listing.error);
    // After a failed process list there are no routes, and this loop emits nothing.
    for (const auto& route : listing.routes) emitter.emit(route);
}

} // namespace Outputs

void runOutputs() { Outputs::run(); }

} // namespace tolvek::engine
