#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/dispatch/Executor.h"

#include <optional>

namespace tolvek::engine {

// A property listener registered with the audio layer, kept so that exactly it can be
// removed again.
struct ListenerRegistration {
    audio::AudioObjectID object = 0;
    audio::AudioObjectPropertyAddress address;
    audio::ListenerToken token = 0;

    // Registers `listener` to run on `queue`; none when the audio layer refuses.
    static std::optional<ListenerRegistration> add(audio::AudioObjectID object, const audio::AudioObjectPropertyAddress& address,
                                                   dispatch::Executor& queue, audio::PropertyListener listener);
    // Unregisters it; a refusal is ignored (the object may be gone already).
    void remove() const;
};

} // namespace tolvek::engine
