/*
 * Registers a property listener with the audio backend and keeps the object, address and token
 * together, because removal has to pass all three back.
 */
#include "engine/Capture/ListenerRegistration.h"

#include "platform/audio/AudioSystem.h"

namespace tolvek::engine {

std::optional<ListenerRegistration> ListenerRegistration::add(audio::AudioObjectID object,
                                                              const audio::AudioObjectPropertyAddress& address,
                                                              dispatch::Executor& queue, audio::PropertyListener listener) {
    ListenerRegistration registration{object, address, 0};
    // A nonzero status counts as a refusal: the caller gets no registration and so has nothing to
    // remove.
    if (audio::backend()->addPropertyListener(object, address, queue, std::move(listener), registration.token) != 0) {
        return std::nullopt;
    }
    return registration;
}

void ListenerRegistration::remove() const { audio::backend()->removePropertyListener(object, address, token); }

} // namespace tolvek::engine
