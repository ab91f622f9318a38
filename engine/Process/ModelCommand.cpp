#include "engine/Process/ModelCommand.h"

#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/Process/CacheLock.h"
#include "engine/Process/ModelStore.h"
#include "engine/Process/ProcessProgress.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Utf8Path.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/WorkerPool.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace tolvek::engine::ModelCommand {

using kelvane::TaskCancellation;

namespace {

// Who of the two children of a timed run finished first.
struct Race {
    enum class Winner { none, worker, timer };
    std::mutex mutex;
    Winner winner = Winner::none;
    dispatch::CancellationToken worker;

    // True when `who` is the first to finish.
    bool finish(Winner who) {
        std::lock_guard guard(mutex);
        if (winner != Winner::none) return false;
        winner = who;
        return true;
    }
};

} // namespace

std::vector<Model> modelsToLoad(const std::vector<Model>& selection, const std::vector<protocol::ModelStatus>& statuses,
                                bool missingOnly) {
    std::vector<Model> models;
    for (Model model : selection) {
        if (missingOnly) {
            const auto status = std::find_if(statuses.begin(), statuses.end(), [&](const auto& s) { return s.id == modelID(model); });
            if (status != statuses.end() && status->present) continue;
        }
        models.push_back(model);
    }
    return models;
}

void run(const Loaders& loaders, std::int64_t timeoutNanoseconds, const std::vector<Model>& models, Mode mode,
         const std::function<void()>& completed, const std::function<void(const protocol::ModelReadyEvent&)>& emitModelReady,
         const std::function<void(const protocol::ModelsReadyEvent&)>& emitReady, dispatch::Executor& timerExecutor) {
    auto race = std::make_shared<Race>();
    dispatch::Timer timer(timerExecutor);
    timer.scheduleOnce(static_cast<double>(timeoutNanoseconds) / 1e9, [race] {
        if (race->finish(Race::Winner::timer)) race->worker.cancel();
    });

    // The worker runs here; the timer cancels it through the task's cancellation, which
    // reaches the package's downloads and the maintenance checks.
    std::exception_ptr workerError;
    {
        TaskCancellation::Scope scope(race->worker);
        try {
            for (Model model : models) {
                (model == Model::diarizer ? loaders.diarizer : loaders.asr)(mode);
                TaskCancellation::check();
                protocol::ModelReadyEvent ready;
                ready.id = modelID(model);
                emitModelReady(ready);
            }
        } catch (...) {
            workerError = std::current_exception();
        }
    }
    const bool workerFirst = race->finish(Race::Winner::worker);
    timer.cancel();
    if (!workerFirst) throw Timeout();
    if (workerError) std::rethrow_exception(workerError);

    completed();
    protocol::ModelsReadyEvent ready;
    ready.modelIdAsr = modelID(Model::asr);
    ready.modelIdDiar = modelID(Model::diarizer);
    emitReady(ready);
}

void run(const std::vector<Model>& selection, Mode mode) {
    auto progress = std::make_shared<ProcessProgress>();
    const ModelStore store(progress, ModelStore::defaultDirectory());
    // Held until this function ends, successfully or not.
    const auto lock = CacheLock::acquire(store.directory, false);
    const auto statuses = ModelStore::installed(store.directory);
    const auto models = modelsToLoad(selection, statuses, mode == Mode::missing);

    Loaders loaders;
    loaders.asr = [&](Mode m) { store.productionMaintenance(Model::asr, m); };
    loaders.diarizer = [&](Mode m) { store.productionMaintenance(Model::diarizer, m); };
    auto& emitter = protocol::EventEmitter::shared();
    // The command runs off the main thread, which serves the main queue meanwhile.
    run(
        loaders, timeoutNanoseconds, models, mode, [&] { progress->emit("models", 1.0); },
        [&](const protocol::ModelReadyEvent& event) { emitter.emit(event); },
        [&](const protocol::ModelsReadyEvent& event) { emitter.emit(event); }, dispatch::SerialQueue::main());
}

} // namespace tolvek::engine::ModelCommand

namespace tolvek::engine {

// `models`: the run above as a one-shot command, its failures classified like a download's.
void runModels(const std::vector<ModelSelection>& selection, ModelMode mode) {
    FiniteCommand::run([selection, mode] { ModelCommand::run(selection, mode); },
                       [](std::exception_ptr error) {
                           auto event = FiniteCommand::defaultFailureEvent(error);
                           event.kind = ModelStore::classifyDownloadFailure(error, 0);
                           return event;
                       });
}

// `models-status`: what the cache holds now.
void runModelsStatus() {
    // The status names each model's folder, for the application to show and open.
    const std::filesystem::path directory = ModelStore::defaultDirectory();
    requireUtf8Path("models folder", directory.string());
    const ModelStore store(std::make_shared<ProcessProgress>(), directory);
    protocol::ModelsStatusEvent event;
    event.models = ModelStore::installed(store.directory);
    protocol::EventEmitter::shared().emit(event);
}

} // namespace tolvek::engine
