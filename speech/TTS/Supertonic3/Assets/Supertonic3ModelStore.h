#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Supertonic3/Supertonic3Config.h"
#include "speech/TTS/Supertonic3/Supertonic3Voice.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

// Loads the Supertonic-3 models once and hands them out: the text encoder, the duration
// predictor and the vocoder, plus the vector estimator of the chosen option (loaded with
// the others for the dynamic options; one model per latent-length bucket, loaded on first
// need, for aneBucketed). Compute units are stored with each model; execution is on the CPU.
//
//   DurationPredictor: text_ids int32 [1, 128], text_mask float32 [1, 1, 128],
//                      style_dp float32 [1, 8, 16] -> duration (seconds per item)
//   TextEncoder:       text_ids, text_mask, style_ttl float32 [1, 50, 256] -> text_emb
//   VectorEstimator:   noisy_latent float32 [1, 144, P], text_emb, style_ttl,
//                      latent_mask float32 [1, 1, P], text_mask, current_step float32 [1],
//                      total_step float32 [1] -> denoised_latent (144 × P values)
//   Vocoder:           latent float32 [1, 144, L] -> wav
//
// Operations run one at a time (one lock); `loadIfNeeded` releases it while the download runs.
class Supertonic3ModelStore {
public:
    struct VectorEstimatorChoice {
        std::shared_ptr<tolvek::ml::MLModel> model;
        std::int64_t paddedLength = 0; // the length the latent is padded to before running it
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, tolvek::ml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    Supertonic3Config config() const;

    // Makes sure the files are cached, reads "tts.json" and loads the models; returns at once
    // when the text encoder is loaded. A "tts.json" that exists but cannot be read or decoded
    // fails with configLoadFailed; an absent one keeps the defaults.
    void loadIfNeeded();

    std::shared_ptr<tolvek::ml::MLModel> textEncoder() const;
    std::shared_ptr<tolvek::ml::MLModel> durationPredictor() const;
    std::shared_ptr<tolvek::ml::MLModel> vocoder() const;
    // The model for a latent length and the length to pad to: the length itself for the
    // dynamic options, the smallest bucket (128, 256, 512) not below it for aneBucketed.
    VectorEstimatorChoice vectorEstimator(std::int64_t forLatentLength);

    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;

    // Releases the models; the repository folder and configuration stay.
    void unload();

    // The folder's "tts.json", or nothing when there is no such file. Throws
    // configLoadFailed with the reason when it exists but cannot be read or decoded: the
    // defaults could mismatch the models.
    static std::optional<Supertonic3Config> readConfig(const std::filesystem::path& repoDir);

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    tolvek::ml::MLComputeUnits computeUnits() const { return computeUnits_; }
    const Supertonic3VectorEstimator& vectorEstimatorOption() const { return veOption_; }
    const AppLogger& logger() const { return logger_; }

private:
    std::shared_ptr<tolvek::ml::MLModel> load(const std::filesystem::path& repoDir, const std::string& fileName,
                                              tolvek::ml::MLComputeUnits units) const;
    std::shared_ptr<tolvek::ml::MLModel> loaded(const std::shared_ptr<tolvek::ml::MLModel>& model) const;

    AppLogger logger_{"Supertonic3ModelStore"};
    std::optional<std::filesystem::path> directory_;
    tolvek::ml::MLComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<tolvek::ml::MLModel> textEncoderModel_;
    std::shared_ptr<tolvek::ml::MLModel> durationPredictorModel_;
    std::shared_ptr<tolvek::ml::MLModel> vocoderModel_;
    std::shared_ptr<tolvek::ml::MLModel> vectorEstimatorModel_;
    std::map<std::int64_t, std::shared_ptr<tolvek::ml::MLModel>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

} // namespace kelvane
