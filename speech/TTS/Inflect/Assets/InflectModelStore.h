#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Inflect/InflectVariant.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

// Loads the Inflect models of one variant: the encoder at once, each synthesizer bucket the
// first time a synthesis needs it, then kept until `unload`. Every model gets the store's
// compute units (stored with the model; execution is on the CPU).
//
//   encoder.mlmodelc:           tokens int32 [1, 512], x_mask float32 [1, 1, 512]
//                               -> m_p, logs_p (C × 512 values), logw (one per position)
//   synthesizer_f<F>.mlmodelc:  z_p float32 [1, C, F], y_mask float32 [1, 1, F] -> audio
//
// Operations run one at a time (one lock); `loadIfNeeded` releases it while the models are
// fetched, so overlapping loads both run and the later encoder replaces the earlier one. A
// bucket is looked up and loaded under the lock, so it is never loaded twice.
class InflectModelStore {
public:
    struct Bucket {
        std::shared_ptr<tolvek::ml::MLModel> model;
        std::int64_t bucket = 0; // frames the model takes
    };

    InflectModelStore(InflectVariant variant, std::optional<std::filesystem::path> directory, tolvek::ml::MLComputeUnits computeUnits);

    // Fetches missing models and loads the encoder; returns at once when it is loaded.
    // Throws the downloader's errors, modelFileNotFound or corruptedModel.
    void loadIfNeeded();

    // The loaded encoder; notInitialized when there is none.
    std::shared_ptr<tolvek::ml::MLModel> encoder() const;

    // The smallest bucket holding `forFrames` frames and its model, loaded on first use.
    // Throws durationOverflow above 2048 frames, notInitialized before `loadIfNeeded` found
    // the repository folder, and the load errors.
    Bucket synthesizer(std::int64_t forFrames);

    // Forgets every model; the repository folder stays known.
    void unload();

    // The smallest of the frame buckets not below `frames`, or nothing above the largest.
    static std::optional<std::int64_t> bucketFor(std::int64_t frames);

    InflectVariant variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    std::size_t loadedBucketCount() const;
    const AppLogger& logger() const { return logger_; }

private:
    std::shared_ptr<tolvek::ml::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    const AppLogger logger_{"InflectModelStore"};
    const InflectVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const tolvek::ml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<tolvek::ml::MLModel> encoderModel_;
    std::map<std::int64_t, std::shared_ptr<tolvek::ml::MLModel>> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

} // namespace kelvane
