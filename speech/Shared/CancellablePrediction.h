#pragma once

#include "platform/ml/MLModel.h"

#include <memory>

namespace kelvane {

// Prediction options whose cancellation check is the calling task's cancellation
// (TaskCancellation::isCancelled, asked on the predicting thread between the model's
// operations), on top of `options`.
tolvek::ml::MLPredictionOptions cancellablePredictionOptions(tolvek::ml::MLPredictionOptions options = {});

// One prediction with those options. A prediction stopped because the task was cancelled
// throws CancellationError; every other error passes unchanged.
std::shared_ptr<tolvek::ml::MLFeatureProvider> cancellablePrediction(const tolvek::ml::MLModel& model,
                                                                     const tolvek::ml::MLFeatureProvider& input,
                                                                     tolvek::ml::MLPredictionOptions options = {});
std::shared_ptr<tolvek::ml::MLFeatureProvider> cancellablePrediction(const tolvek::ml::MLModel& model,
                                                                     const tolvek::ml::MLFeatureProvider& input,
                                                                     tolvek::ml::MLState& state,
                                                                     tolvek::ml::MLPredictionOptions options = {});

} // namespace kelvane
