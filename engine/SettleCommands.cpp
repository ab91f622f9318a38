// `settle-list` and `settle`: scratch folders left behind by recordings that did not
// finish, listed and moved into their meeting folders.
#include "engine/Capture/TrackMover.h"
#include "engine/Commands.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/RecordingEvents.h"

namespace tolvek::engine {

void runSettleList(const std::string& scratchRoot) {
    auto& emitter = protocol::EventEmitter::shared();
    for (const auto& entry : TrackMover::list(scratchRoot)) {
        protocol::ScratchEntryEvent event;
        event.id = entry.id;
        event.locked = entry.locked;
        event.holdsAudio = entry.holdsAudio;
        emitter.emit(event);
    }
}

void runSettle(const std::string& scratchRoot, const std::map<std::string, std::string>& destinations,
               const std::optional<std::string>& only) {
    std::map<std::string, std::filesystem::path> folders(destinations.begin(), destinations.end());
    auto& emitter = protocol::EventEmitter::shared();
    for (const auto& result : TrackMover::settleAll(scratchRoot, folders, only)) {
        for (const auto& failure : result.failures) emitter.emit(protocol::ErrorEvent(failure, false));
        protocol::SettledEvent event;
        event.id = result.scratch.filename().string();
        event.moved = result.moved;
        event.failed = static_cast<std::int64_t>(result.failures.size());
        event.locked = result.locked;
        emitter.emit(event);
    }
}

} // namespace tolvek::engine
