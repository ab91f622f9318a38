/*
 * Checks that a cancelled task ends a prediction with CancellationError while the model's own
 * errors pass through unchanged. A scripted model counts its runs and fails on the second, so the
 * single test must call it in order: success, model fault, then cancellation.
 */
#include "speech/Shared/CancellablePrediction.h"

#include "platform/ml/MLModelError.h"
#include "speech/Shared/TaskCancellation.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace tolvek::ml;

// The model keeps a reference to calls, so the counter must outlive it.
std::shared_ptr<MLModel> echo(int& calls) {
    MLModelDescription description;
    MLFeatureDescription x;
    x.name = "x";
    x.multiArrayConstraint = MLMultiArrayConstraint{{1}, {1}, MLMultiArrayDataType::float32, {}};
    description.inputDescriptionsByName["x"] = x;
    description.outputDescriptionsByName["y"] = x;
    return MLModel::scripted(description, [&calls](const MLFeatureProvider& input, MLState*) -> std::shared_ptr<MLFeatureProvider> {
        // The count rises before the throw, so the failed run is counted too.
        if (++calls == 2) throw MLModelError(MLModelError::Code::predictionFailed, "model fault");
        return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{{"y", *input.featureValue("x")}});
    });
}

TEST(CancellablePrediction, ACancelledTaskStopsThePredictionWithCancellationError) {
    int calls = 0;
    auto model = echo(calls);
    auto input = MLDictionaryFeatureProvider::of({{"x", MLMultiArray({1}, MLMultiArrayDataType::float32)}});
    TaskCancellation::Token token;
    // The scope makes the token current; cancellablePrediction receives no token and finds it this
    // way.
    TaskCancellation::Scope scope(token);
    EXPECT_NO_THROW(cancellablePrediction(*model, input));
    EXPECT_THROW(cancellablePrediction(*model, input), MLModelError) << "other errors pass unchanged";
    token.cancel();
    EXPECT_THROW(cancellablePrediction(*model, input), CancellationError);
    EXPECT_EQ(calls, 2) << "the cancelled prediction never reached the model";
    EXPECT_TRUE(static_cast<bool>(cancellablePredictionOptions().cancellationCheck()));
}

} // namespace
} // namespace kelvane
