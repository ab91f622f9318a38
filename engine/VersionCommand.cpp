/*
 * Answers the version command with one event, looking up version and commit separately from a
 * compiled-in value and a named environment variable, both against the same environment copy.
 */
#include "engine/Commands.h"
#include "engine/Protocol/BuildMetadata.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"

namespace tolvek::engine {

void runVersion() {
    using namespace protocol;
    auto environment = BuildMetadata::processEnvironment();
    VersionEvent event;
    event.version = BuildMetadata::value(BuildMetadata::compiledVersion, environment, "TOLVEK_VERSION");
    event.commit = BuildMetadata::value(BuildMetadata::compiledCommit, environment, "TOLVEK_BUILD_COMMIT");
    EventEmitter::shared().emit(event);
}

} // namespace tolvek::engine
