#pragma once

#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/ProcessingEvents.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvek::engine {

// The one writer of `progress` events for one engine command; every stage of the command
// shares the same object. Per key (the stage, or "<stage>:<model id>") a fraction is
// floored to hundredths, clamped to 0...1 and never goes down, and a repeat of the same
// fraction and phase is dropped. Events without a fraction are always written.
//
// Lock order: this object's lock, then the emitter's. Nothing takes them the other way.
class ProcessProgress {
public:
    // Writes through the process-wide emitter (standard output).
    ProcessProgress();
    // Writes through `emitter`, which must outlive this object.
    explicit ProcessProgress(protocol::EventEmitter& emitter);
    ProcessProgress(const ProcessProgress&) = delete;
    ProcessProgress& operator=(const ProcessProgress&) = delete;

    // Callable from any thread; never fails.
    void emit(const std::string& stage, std::optional<double> fraction = std::nullopt,
              std::optional<std::string> message = std::nullopt, std::optional<std::string> phase = std::nullopt,
              std::optional<std::string> modelId = std::nullopt);

    // Writes the event as it is, bypassing the fraction rules, but still under this
    // object's lock so it never interleaves with the object's other events.
    void emitUnfiltered(const protocol::ProgressEvent& event);

    // The emitter this object writes to; the command's other events go there too.
    protocol::EventEmitter& emitter() const { return emitter_; }

private:
    protocol::EventEmitter& emitter_;
    std::mutex lock_;
    std::map<std::string, double> fractions_;
    std::map<std::string, std::string> phases_;
};

} // namespace tolvek::engine
