#include "engine/Watch/WatchCommand.h"

#include "engine/Capture/SystemProcessTable.h"
#include "engine/Commands.h"
#include "engine/ProcessExit.h"
#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/StopRequest.h"
#include "engine/Watch/CoreAudioMicSource.h"
#include "engine/Watch/MicActivityWatcher.h"
#include "engine/Watch/ProcessIdentity.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/SignalSource.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::engine {

namespace WatchCommand {

namespace {

constexpr double kDebounce = 0.25;    // seconds
constexpr double kPollInterval = 2.0; // seconds

void emitChanges(const std::vector<MicHolder>& activated, const std::vector<MicHolder>& deactivated) {
    auto& emitter = protocol::EventEmitter::shared();
    for (const MicHolder& h : deactivated) {
        emitter.emit(protocol::MicInactiveEvent{"mic_inactive", h.bundleId, h.processBundleId, h.pid});
    }
    for (const MicHolder& h : activated) {
        emitter.emit(protocol::MicActiveEvent{"mic_active", h.bundleId, h.processBundleId, h.appName, h.pid});
    }
}

} // namespace

bool standardInputSignalsStop(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return true;
    if (S_ISCHR(info.st_mode)) return ::isatty(fd) == 1;
    return false;
}

void run() {
    dispatch::ignoreBrokenPipe();
    dispatch::SerialQueue queue("dev.tolvek.core.watch");
    auto lookups = ProcessIdentity::lookups(SystemProcessTable::lookups(), SystemProcessTable::defaultProcessRoot,
                                            ProcessIdentity::OwnPrograms::current());
    auto source = CoreAudioMicSource::create(queue, std::move(lookups));
    auto watcher = MicActivityWatcher::create(source, queue, kDebounce, kPollInterval, emitChanges);

    auto stop = StopRequest::create();
    stop->installSources(queue);
    // No command is read: the lines only show that the parent is still there.
    if (standardInputSignalsStop(STDIN_FILENO)) stop->readStandardInput("dev.tolvek.core.watch.stdin", {});
    try {
        watcher->start();
    } catch (...) {
        stop->cancelSources();
        throw;
    }
    stop->wait();
    stop->cancelSources();
    watcher->stop();
}

} // namespace WatchCommand

void runWatch() {
    WatchCommand::run();
    // The standard-input thread may still be blocked in read: end without running the
    // static destructors under it.
    exitProcess(0);
}

} // namespace tolvek::engine
