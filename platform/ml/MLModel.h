#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArray.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvek::ml {

class Program;

// The state tensors of one stream of a stateful model (made by `MLModel::makeState`, zero at
// first). A prediction that uses a state reads and updates it in place. One state serves
// one prediction at a time.
class MLState {
public:
    // The state tensor of that name, for reading or setting it between predictions.
    MLMultiArray multiArray(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    friend class MLModel;
    std::map<std::string, MLMultiArray> arrays_;
};

// A loaded compiled model bundle. Loading checks the whole bundle (program, weights,
// description) and refuses a malformed one with MLModelError; predictions then check their
// inputs against the description. Predictions may run concurrently on one model object.
class MLModel {
public:
    // Loads `<Name>.mlmodelc`. Throws MLModelError.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle, const MLModelConfiguration& configuration = {});

    // Validates a package (`<Name>.mlpackage`) and writes its compiled bundle into a new
    // private temporary folder; returns the bundle's path (`<Name>.mlmodelc`).
    static std::filesystem::path compileModel(const std::filesystem::path& package);
    // The same, writing the bundle at `destination` (which must not exist yet).
    static void compileModel(const std::filesystem::path& package, const std::filesystem::path& destination);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& bundlePath() const { return path_; }

    // Reads every input first, so output backings may be the input arrays themselves.
    // Throws MLModelError for a missing, mistyped or misshapen input, a backing that does
    // not fit, a stateful model used without a state, or a fault while running.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, const MLPredictionOptions& options = {}) const;
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One result per input, in order.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(const std::vector<std::shared_ptr<const MLFeatureProvider>>& inputs,
                                                                const MLPredictionOptions& options = {}) const;

    std::shared_ptr<MLState> makeState() const;

private:
    MLModel() = default;
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options) const;

    std::filesystem::path path_;
    MLModelConfiguration configuration_;
    MLModelDescription description_;
    std::shared_ptr<const Program> program_;
    std::map<std::string, bool> paddedOutputs_;
};

} // namespace tolvek::ml
