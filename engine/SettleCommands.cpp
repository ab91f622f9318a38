// `settle-list` and `settle`: scratch folders left behind by recordings that did not
// finish, listed and moved into their meeting folders.
#include "engine/Capture/TrackMover.h"
#include "engine/Commands.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/RecordingEvents.h"
#include "platform/io/FileKind.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace tolvek::engine {

namespace {

// A scratch root that does not exist yet holds nothing to settle: the application asks at
// every start, before its first recording has made one. Something else in its place (a file,
// a named pipe, a link to nowhere) is refused by name rather than listed as empty.
void requireScratchRoot(const std::string& root) {
    struct stat info {};
    if (::stat(root.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            throw std::runtime_error("cannot read the scratch folder " + root + ": " + io::fileKind(info.st_mode) + ", not a folder");
        }
        return;
    }
    const int error = errno;
    // A root that cannot be looked at lists nothing, as one that cannot be read.
    if (error == EACCES || io::nothingAt(root)) return;
    throw std::runtime_error("cannot read the scratch folder " + root + ": " + io::statFailure(root, error));
}

} // namespace

void runSettleList(const std::string& scratchRoot) {
    requireScratchRoot(scratchRoot);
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
    requireScratchRoot(scratchRoot);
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
