/*
 * Runs model predictions that stop when the calling task is cancelled. Each overload installs the
 * cancellation check in its options, then runs the model inside mappingCancellation, which turns
 * the model's own cancelled error into CancellationError.
 */
#include "speech/Shared/CancellablePrediction.h"

#include "platform/ml/MLModelError.h"
#include "speech/Shared/TaskCancellation.h"

namespace kelvane {

using tolvek::ml::MLModelError;

tolvek::ml::MLPredictionOptions cancellablePredictionOptions(tolvek::ml::MLPredictionOptions options) {
    // Replaces any check the caller had set in the options; the other settings are kept.
    options.cancellationCheck = [] { return TaskCancellation::isCancelled(); };
    return options;
}

namespace {
// Takes the prediction as a callable so that it runs inside the try block. Only the cancelled code
// is translated; the bare throw passes on the original exception object with its type intact.
template <class F>
std::shared_ptr<tolvek::ml::MLFeatureProvider> mappingCancellation(F predict) {
    try {
        return predict();
    } catch (const MLModelError& error) {
        if (error.code() == MLModelError::Code::cancelled) throw CancellationError();
        throw;
    }
}
} // namespace

std::shared_ptr<tolvek::ml::MLFeatureProvider> cancellablePrediction(const tolvek::ml::MLModel& model,
                                                                     const tolvek::ml::MLFeatureProvider& input,
                                                                     tolvek::ml::MLPredictionOptions options) {
    const auto checked = cancellablePredictionOptions(std::move(options));
    return mappingCancellation([&] { return model.prediction(input, checked); });
}

// Same path for a model with state, which is passed by reference and must outlive the call.
std::shared_ptr<tolvek::ml::MLFeatureProvider> cancellablePrediction(const tolvek::ml::MLModel& model,
                                                                     const tolvek::ml::MLFeatureProvider& input,
                                                                     tolvek::ml::MLState& state,
                                                                     tolvek::ml::MLPredictionOptions options) {
    const auto checked = cancellablePredictionOptions(std::move(options));
    return mappingCancellation([&] { return model.prediction(input, state, checked); });
}

} // namespace kelvane
