#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvane {

// Owns the loaded StyleTTS2 models: the eight base models, loaded together by
// loadIfNeeded(), and the BERT and sampler models of the token buckets (64, 128, 256),
// downloaded and loaded on their first use and kept until unload(). Compute units are
// stored per model (every model cpuOnly when the store's units are cpuOnly); execution is
// always on the CPU.
//
// Calls may come from several threads: fields are read and written under a lock that is
// never held across a download or a load, so unload() during a synthesis takes effect for
// the synthesis' next model request. Two overlapping first loads may both load a model
// (the later one is kept).
class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<const tolvek::ml::MLModel>;

    // `directory` is the models root holding "styletts2"; none means the default root.
    explicit StyleTTS2ModelStore(std::optional<std::filesystem::path> directory = std::nullopt,
                                 tolvek::ml::MLComputeUnits computeUnits = tolvek::ml::MLComputeUnits::all);

    // Downloads the base models when one is missing and loads all eight, unless the text
    // encoder is loaded. Throws StyleTTS2Error (modelFileNotFound, corruptedModel,
    // downloadFailed) or the cache folder's errors; models loaded before a failure stay.
    void loadIfNeeded();

    // The loaded model; StyleTTS2Error::notInitialized when absent. They never load.
    Model textEncoder() const;
    Model bert() const;
    Model refEncoder() const;
    Model fusedDiffusionSampler() const;
    Model durationPredictor() const;
    Model fusedF0nHarSource() const;
    Model decoderPre() const;
    Model decoderUpsample() const;

    // The base model for up to 57 tokens, else the model of the smallest bucket holding
    // the count, fetched and loaded on first use. Throws notInitialized,
    // noBucketAvailable, downloadFailed, modelFileNotFound or corruptedModel.
    Model bertModel(std::int64_t tokenCount);
    Model samplerModel(std::int64_t tokenCount);

    // The smallest of 64, 128, 256 holding `tokenCount`; noBucketAvailable beyond.
    int resolveBucket(std::int64_t tokenCount) const;

    // The folder the base models were loaded from; notInitialized before that.
    std::filesystem::path repoDir() const;

    // Drops every loaded model; the folder is kept.
    void unload();

    const AppLogger& logger() const { return logger_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }

private:
    enum class Base {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
        count
    };
    Model base(Base which) const;
    Model bucketModel(std::int64_t tokenCount, Base baseModel, std::map<int, Model> StyleTTS2ModelStore::*bucketMap,
                      const std::string& prefix);
    Model loadBundle(const std::filesystem::path& folder, const std::string& name, tolvek::ml::MLComputeUnits units) const;

    const AppLogger logger_{"StyleTTS2ModelStore"};
    Model models_[static_cast<int>(Base::count)];
    std::map<int, Model> bucketBertModels_;
    std::map<int, Model> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    tolvek::ml::MLComputeUnits computeUnits_;
    mutable std::mutex mutex_;
};

} // namespace kelvane
