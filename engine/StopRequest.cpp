/*
 * Connects signals, a broken output pipe and the end of standard input to the same one-shot
 * request. Signals arrive through sources on the caller's queue, while input is read on a separate
 * detached thread.
 */
#include "engine/StopRequest.h"

#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/LineReader.h"
#include "platform/dispatch/SerialQueue.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tolvek::engine {

void StopRequest::installSources(dispatch::Executor& queue) {
    // The shared emitter keeps this callback until it is replaced, and the signal sources are
    // owned by this object, so a strong pointer would prolong its life.
    std::weak_ptr<StopRequest> weak = weak_from_this();
    auto stop = [weak] {
        if (auto self = weak.lock()) self->request();
    };
    protocol::EventEmitter::shared().setBrokenPipeCallback(stop);
    interrupt_ = std::make_unique<dispatch::SignalSource>(SIGINT, queue, stop);
    terminate_ = std::make_unique<dispatch::SignalSource>(SIGTERM, queue, stop);
}

void StopRequest::cancelSources() {
    if (interrupt_) interrupt_->cancel();
    if (terminate_) terminate_->cancel();
    protocol::EventEmitter::shared().setBrokenPipeCallback(nullptr);
}

void StopRequest::readStandardInput(const std::string& threadName, std::function<void(const std::string&)> onLine) {
    // The thread owns a share of the object, so request() stays valid however late the input ends.
    std::thread([self = shared_from_this(), threadName, onLine = std::move(onLine)] {
        dispatch::setCurrentThreadName(threadName);
        protocol::LineReader reader(STDIN_FILENO, protocol::maxCommandLineBytes, [] {
            protocol::EventEmitter::shared().emit(protocol::ErrorEvent(protocol::overlongCommandLineMessage, false));
        });
        while (auto line = reader.readLine()) {
            if (onLine) onLine(*line);
        }
        self->request();
    }).detach();
}

} // namespace tolvek::engine
