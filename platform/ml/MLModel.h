#pragma once

#include "platform/io/RegularFile.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/OutputLayout.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::ml {

class Program;

// The state tensors of one stream of a stateful model (made by `MLModel::makeState`, zero at
// first). A prediction that uses a state reads and updates it in place. One state serves
// one prediction at a time. A state belongs to the bundle whose model made it: every
// function of that bundle accepts it, no other bundle does.
class MLState {
public:
    // The state tensor of that name, for reading or setting it between predictions.
    MLMultiArray multiArray(const std::string& name) const;
    std::vector<std::string> names() const;

    // A copy of every buffer (new arrays, same values), belonging to the same bundle.
    std::shared_ptr<MLState> copy() const;
    // Puts the values of `snapshot` (a copy of this state) back into this state's own
    // arrays, so references to them stay valid. Throws MLModelError for a snapshot of
    // another bundle or with other buffers.
    void restore(const MLState& snapshot);

private:
    friend class MLModel;
    std::map<std::string, MLMultiArray> arrays_;
    std::string bundle_; // identity of the bundle whose model made it
};

// A loaded compiled model bundle. Loading checks the whole bundle (program, weights,
// description) and refuses a malformed one with MLModelError; predictions then check their
// inputs against the description. Predictions may run concurrently on one model object.
class MLModel {
public:
    // Computes a scripted model's outputs from its inputs (and its state, or null). It may
    // leave outputs out, return any element type or strides, or throw.
    using ScriptedPrediction = std::function<std::shared_ptr<MLFeatureProvider>(const MLFeatureProvider& input, MLState* state)>;

    // Loads `<Name>.mlmodelc`, or a package (`<Name>.mlpackage`) from its own files, checked
    // as compiling checks them, in memory. Throws MLModelError.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle, const MLModelConfiguration& configuration = {});

    // An in-process model for tests: predictions check their inputs (and state) against
    // `description` as a loaded model does, then call `predict`; output backings receive
    // the values it returns for their outputs.
    static std::shared_ptr<MLModel> scripted(MLModelDescription description, ScriptedPrediction predict,
                                             const MLModelConfiguration& configuration = {});

    // Validates a package (`<Name>.mlpackage`) and returns its compiled bundle, kept in the
    // user's model cache (modelCacheFolder(), as "<SHA-256 of the package>.mlmodelc"): a
    // package compiled before gives the same bundle again without compiling. Throws
    // MLModelError for a package that is not valid, and for a cache that cannot take the
    // bundle ("... : the disk is full" when that is the cause).
    static std::filesystem::path compileModel(const std::filesystem::path& package);
    // The same, except that a cache that cannot take the bundle costs only the cache: the
    // package itself is returned then (load() reads it as its bundle, in memory), and
    // `cacheRefusal` says why; it is left empty when the bundle is in the cache.
    static std::filesystem::path compileModel(const std::filesystem::path& package, std::string& cacheRefusal);
    // The same, writing the bundle at `destination` (which must not exist yet).
    static void compileModel(const std::filesystem::path& package, const std::filesystem::path& destination);
    // A package's model, as load(compileModel(package)) gives it, except that the cache is
    // only a cache: when it cannot take the bundle (a full disk, a folder that cannot be
    // written or locked, a cache folder that is refused), the package's own files are
    // checked and loaded as its bundle would be, in memory, and `warning`, when given, hears
    // why ("... the disk is full ..."). Throws MLModelError for a package that is not valid.
    static std::shared_ptr<MLModel> loadPackage(const std::filesystem::path& package, const MLModelConfiguration& configuration = {},
                                                const std::function<void(const std::string&)>& warning = {});
    // The warning loadPackage gives for a package whose bundle the cache refused.
    static std::string cacheRefusalWarning(const std::filesystem::path& package, const std::string& cacheRefusal);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& bundlePath() const { return path_; }

    // Reads every input first, so output backings may be the input arrays themselves.
    // Throws MLModelError for a missing, mistyped or misshapen input, a backing that does
    // not fit, a stateful model used without a state (or with another bundle's), a
    // cancelled prediction (code `cancelled`), or a fault while running.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, const MLPredictionOptions& options = {}) const;
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One result per input, in order.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(const std::vector<std::shared_ptr<const MLFeatureProvider>>& inputs,
                                                                const MLPredictionOptions& options = {}) const;

    std::shared_ptr<MLState> makeState() const;

    // Wall time spent in this model's predictions so far (failed ones included), summed
    // over every thread, and their number; benchmarks of host code subtract it.
    double predictionSeconds() const { return static_cast<double>(predictionNanoseconds_.load()) * 1e-9; }
    std::uint64_t predictionCount() const { return predictionCount_.load(); }

private:
    // Where a model's files lie and how they are opened.
    struct Files {
        std::filesystem::path shown;  // what bundlePath() gives
        std::filesystem::path folder; // holds model.mil, metadata.json and weights/
        bool coreData = true;         // coremldata.bin names the format (a package holds none)
        io::RegularFileOptions options;
    };
    static std::shared_ptr<MLModel> loadFiles(const Files& files, const MLModelConfiguration& configuration);
    // Throws MLModelError unless `package` holds a package's files and a manifest.
    static void checkPackage(const std::filesystem::path& package);

    MLModel() = default;
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options) const;

    std::filesystem::path path_;
    std::string bundle_;
    MLModelConfiguration configuration_;
    MLModelDescription description_;
    std::shared_ptr<const Program> program_;
    ScriptedPrediction script_;
    std::map<std::string, OutputLayout> outputLayouts_;
    mutable std::atomic<std::int64_t> predictionNanoseconds_{0};
    mutable std::atomic<std::uint64_t> predictionCount_{0};
};

} // namespace tolvek::ml
