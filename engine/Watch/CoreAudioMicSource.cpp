/*
 * Turns the audio system's process objects into a list of microphone holders and signals when that
 * list may have changed. start() listens for processes coming and going; snapshot() reads the
 * list, brings the per-process listeners in line with it and examines each object. A notification
 * carries no data, so its receiver has to take a new snapshot to learn what changed. The
 * per-process listeners exist only after a first snapshot, and stop() removes them all.
 */
#include "engine/Watch/CoreAudioMicSource.h"

#include "engine/Capture/AudioError.h"
#include "engine/Capture/AudioObjects.h"
#include "platform/audio/AudioConstants.h"
#include "platform/audio/AudioSystem.h"

#include <algorithm>

namespace tolvek::engine {

using namespace tolvek::audio;

namespace {

const AudioObjectPropertyAddress kProcessList = AudioObjects::address(kAudioHardwarePropertyProcessObjectList);
const AudioObjectPropertyAddress kRunningInput = AudioObjects::address(kAudioProcessPropertyIsRunningInput);

// Gives nothing on an error status or when the returned size differs from the size of T, so a
// partly filled value is never used.
template <class T>
std::optional<T> readNumber(AudioBackend& audio, AudioObjectID object, AudioObjectPropertySelector selector) {
    T value{};
    std::uint32_t size = sizeof value;
    if (audio.getPropertyData(object, AudioObjects::address(selector), size, &value) || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

// An empty text counts as no answer, which spares callers a separate check.
std::optional<std::string> readText(AudioBackend& audio, AudioObjectID object, AudioObjectPropertySelector selector) {
    std::optional<std::string> value;
    if (audio.getPropertyString(object, AudioObjects::address(selector), std::nullopt, value) || !value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::shared_ptr<CoreAudioMicSource> CoreAudioMicSource::create(dispatch::Executor& queue, ResponsibleApp::Lookups lookups) {
    return std::shared_ptr<CoreAudioMicSource>(new CoreAudioMicSource(queue, std::move(lookups)));
}

CoreAudioMicSource::CoreAudioMicSource(dispatch::Executor& queue, ResponsibleApp::Lookups lookups)
    : queue_(queue), audio_(backend()), lookups_(std::move(lookups)) {}

// The callback is looked up when the notification runs, not when the listener is added. A late
// notification after stop() therefore finds it empty and does nothing.
std::function<void()> CoreAudioMicSource::notifier() {
    return [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->onChange_) self->onChange_();
    };
}

void CoreAudioMicSource::start(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
    // A repeated start() replaces the callback but keeps the one list listener. The token is
    // stored only on success, so a failed start can be tried again.
    if (listBlock_) return;
    ListenerToken token = 0;
    if (OSStatus status = audio_->addPropertyListener(kAudioObjectSystemObject, kProcessList, queue_, notifier(), token)) {
        throw AudioError("listen to process object list", status);
    }
    listBlock_ = token;
}

// The first loop adds listeners for new objects and the second drops those that have gone: with
// listeners on 41 and 42 and a list of 42 and 43, it adds 43 and removes 41.
void CoreAudioMicSource::refreshListeners(const std::vector<AudioObjectID>& objects) {
    for (AudioObjectID object : objects) {
        if (inputBlocks_.count(object)) continue;
        ListenerToken token = 0;
        // One that cannot be added now is tried again on the next snapshot; until then
        // the poll notices that process's changes.
        if (!audio_->addPropertyListener(object, kRunningInput, queue_, notifier(), token)) inputBlocks_[object] = token;
    }
    for (auto it = inputBlocks_.begin(); it != inputBlocks_.end();) {
        if (std::find(objects.begin(), objects.end(), it->first) != objects.end()) {
            ++it;
            continue;
        }
        audio_->removePropertyListener(it->first, kRunningInput, it->second);
        // erase() returns the next valid position; advancing the erased iterator instead would be
        // undefined behaviour.
        it = inputBlocks_.erase(it);
    }
}

std::optional<MicHolder> CoreAudioMicSource::holder(AudioObjectID object) {
    auto running = readNumber<std::uint32_t>(*audio_, object, kAudioProcessPropertyIsRunningInput);
    // An unreadable state is treated like a process that is not recording.
    if (!running || *running == 0) return std::nullopt;

    std::int32_t pid = 0;
    bool vouched = false;
    if (auto peer = readNumber<std::int32_t>(*audio_, object, kAudioProcessPropertyPeerPID); peer && *peer > 0) {
        pid = *peer;
        vouched = true;
    } else {
        auto declared = readNumber<std::int32_t>(*audio_, object, kAudioProcessPropertyPID);
        if (!declared) return std::nullopt;
        pid = *declared;
        auto binary = readText(*audio_, object, kAudioProcessPropertyExecutableName);
        // The order matters: the pid must be positive and the lookup present before it is called.
        // If the names differ, resolution below gets empty lookups, so facts about the claimed pid
        // are not credited to this client.
        vouched = pid > 0 && binary && lookups_.executableName && lookups_.executableName(pid) == binary;
    }
    const std::optional<std::string> declaredBundleId = readText(*audio_, object, kAudioProcessPropertyBundleID);

    // The declared bundle id is left out of the resolution on purpose (see the header).
    ResponsibleApp::Resolution resolution = ResponsibleApp::resolve(pid, std::nullopt, vouched ? lookups_ : ResponsibleApp::Lookups{});
    return MicHolder{pid, resolution.bundleId, declaredBundleId, resolution.appName};
}

std::vector<MicHolder> CoreAudioMicSource::snapshot() {
    std::vector<AudioObjectID> objects =
        AudioObjects::objectIDs(kAudioObjectSystemObject, kProcessList, "read process object list", AudioObjects::listReadAttempts);
    // Listeners go in before the states are read, so a process that starts recording in between
    // still causes a notification. If reading the list throws, the existing listeners stay as they
    // were.
    refreshListeners(objects);
    std::vector<MicHolder> holders;
    for (AudioObjectID object : objects) {
        if (auto h = holder(object)) holders.push_back(std::move(*h));
    }
    return holders;
}

void CoreAudioMicSource::stop() {
    // Each removal needs the object and token saved when the listener was added, so the map is
    // cleared only afterwards.
    for (const auto& [object, token] : inputBlocks_) audio_->removePropertyListener(object, kRunningInput, token);
    inputBlocks_.clear();
    if (listBlock_) audio_->removePropertyListener(kAudioObjectSystemObject, kProcessList, *listBlock_);
    listBlock_.reset();
    onChange_ = nullptr;
}

} // namespace tolvek::engine
