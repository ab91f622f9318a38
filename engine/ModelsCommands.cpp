// `models` and `models-status`.
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"
#include "engine/Process/ModelCommand.h"
#include "engine/Process/ModelStore.h"
#include "engine/Protocol/EventEmitter.h"

namespace tolvek::engine {

void runModels(const std::vector<ModelSelection>& selection, ModelMode mode) {
    // Captured by value, so the work holds its own copies of the arguments.
    FiniteCommand::run([selection, mode] { ModelCommand::run(selection, mode); },
                       [](std::exception_ptr error) {
                           auto event = FiniteCommand::defaultFailureEvent(error);
                           // Only the kind is replaced; the other fields stay as the default
                           // failure event set them.
                           event.kind = ModelStore::classifyDownloadFailure(error, 0);
                           return event;
                       });
}

void runModelsStatus() {
    const ModelStore store(std::make_shared<ProcessProgress>(), ModelStore::defaultDirectory());
    protocol::ModelsStatusEvent event;
    // Runs outside FiniteCommand, so an exception from here goes straight to the caller and no
    // event is emitted.
    event.models = ModelStore::installed(store.directory);
    protocol::EventEmitter::shared().emit(event);
}

} // namespace tolvek::engine
