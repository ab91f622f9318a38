#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioConstants.h"

#include <atomic>
#include <map>
#include <memory>

namespace tolvek::audio {

// The property listeners of a backend: registration, removal by token, and calls queued
// on each listener's own queue that do nothing once the listener is removed. Not
// thread-safe: the backend's lock guards it.
class ListenerTable {
public:
    struct Entry {
        AudioObjectID object = 0;
        AudioObjectPropertyAddress address;
        dispatch::Executor* queue = nullptr;
        struct Shared {
            PropertyListener listener;
            std::atomic<bool> active{true};
        };
        std::shared_ptr<Shared> shared;

        // Queues one call of the listener.
        void notify() const {
            queue->async([shared = shared] {
                if (shared->active.load()) shared->listener();
            });
        }
    };

    ListenerToken add(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::Executor& queue,
                      PropertyListener listener) {
        Entry entry{object, address, &queue, std::make_shared<Entry::Shared>()};
        entry.shared->listener = std::move(listener);
        ListenerToken token = nextToken_++;
        entries_.emplace(token, std::move(entry));
        return token;
    }

    // The token must name a listener of that object and address.
    OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress& address, ListenerToken token) {
        auto it = entries_.find(token);
        if (it == entries_.end() || it->second.object != object || !(it->second.address == address)) {
            return kAudioHardwareIllegalOperationError;
        }
        it->second.shared->active.store(false);
        entries_.erase(it);
        return kAudioHardwareNoError;
    }

    // Silences every listener for good (the backend is going away).
    void deactivateAll() {
        for (auto& [token, entry] : entries_) entry.shared->active.store(false);
    }

    const std::map<ListenerToken, Entry>& entries() const { return entries_; }

private:
    std::map<ListenerToken, Entry> entries_;
    ListenerToken nextToken_ = 1;
};

} // namespace tolvek::audio
