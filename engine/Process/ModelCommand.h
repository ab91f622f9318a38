#pragma once

#include "engine/Process/EngineModel.h"
#include "engine/Protocol/ProcessingEvents.h"
#include "platform/dispatch/Executor.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

// The `models` and `models-status` commands: their entry points (runModels, runModelsStatus,
// declared with the other commands in engine/Commands.h) and the timed run behind `models`.
namespace tolvek::engine::ModelCommand {

// The 30-minute limit of a `models` run has passed.
class Timeout : public std::exception {
public:
    const char* what() const noexcept override { return "Model download timed out after 30 minutes."; }
};

// How each model is brought into order; each may throw and is cancelled through
// kelvane::TaskCancellation.
struct Loaders {
    std::function<void(Mode)> asr;
    std::function<void(Mode)> diarizer;
};

inline constexpr std::int64_t timeoutNanoseconds = 1'800'000'000'000; // 30 minutes

// `tolvek-core models`: under the cache lock (never waiting for it), maintains the
// selected models one after the other within 30 minutes, writing one `model_ready` per
// model, then a final progress 1.0 and `models_ready`. Throws on failure (CacheError::busy
// when another engine process holds the cache).
void run(const std::vector<Model>& selection, Mode mode);

// The timed part: runs the loaders for `models` in order on the calling thread while a
// timer on `timerExecutor` may fire after `timeoutNanoseconds`. Whichever ends first
// decides: the loaders' error, or Timeout once the loaders have reacted to their
// cancellation. On success calls `completed`, then `emitReady`.
void run(const Loaders& loaders, std::int64_t timeoutNanoseconds, const std::vector<Model>& models, Mode mode,
         const std::function<void()>& completed, const std::function<void(const protocol::ModelReadyEvent&)>& emitModelReady,
         const std::function<void(const protocol::ModelsReadyEvent&)>& emitReady, dispatch::Executor& timerExecutor);

// The selection in order, without the models already present when `missingOnly`.
std::vector<Model> modelsToLoad(const std::vector<Model>& selection, const std::vector<protocol::ModelStatus>& statuses,
                                bool missingOnly);

} // namespace tolvek::engine::ModelCommand
