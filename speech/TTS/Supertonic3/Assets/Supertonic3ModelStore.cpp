/*
 * Fetches, loads and hands out the CoreML models of the speech pipeline. loadIfNeeded() obtains
 * the folder, reads its configuration and loads the fixed models; the getters then return shared
 * pointers or throw notInitialized. The vector estimator is either one such model or a set of
 * fixed-length ones that vectorEstimator() loads when a length first calls for them. The models,
 * folder and configuration are guarded by one mutex, which the private helpers expect to be held
 * already.
 */
#include "speech/TTS/Supertonic3/Assets/Supertonic3ModelStore.h"

#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3FileReading.h"
#include "speech/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <chrono>
#include <cstdio>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;

namespace {

// Where the vector estimator of an option runs: always the CPU when the store's units say
// so, otherwise the unit the variant was built for.
MLComputeUnits vectorEstimatorUnits(const Supertonic3VectorEstimator& option, MLComputeUnits storeUnits) {
    if (storeUnits == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    switch (option.kind()) {
    case Supertonic3VectorEstimator::Kind::dynamic: return MLComputeUnits::cpuAndGPU;
    case Supertonic3VectorEstimator::Kind::aneBucketed: return MLComputeUnits::cpuAndNeuralEngine;
    // Has no unit of its own here, so it keeps the store's choice.
    case Supertonic3VectorEstimator::Kind::fp16Dynamic: break;
    }
    return storeUnits;
}

// Only for the options with a single estimator file; bucketed names also need the bucket size and
// are built in vectorEstimator().
std::string dynamicFile(const Supertonic3VectorEstimator& option) {
    if (const auto q = option.quantization()) return ModelNames::Supertonic3::vectorEstimatorFile(q->rawValue());
    return ModelNames::Supertonic3::vectorEstimatorFile();
}

} // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

std::optional<Supertonic3Config> Supertonic3ModelStore::readConfig(const fs::path& repoDir) {
    const fs::path file = repoDir / ModelNames::Supertonic3::configFile;
    std::error_code error;
    // The error_code overload does not throw; a check that fails counts as an absent file.
    if (!fs::exists(file, error)) return std::nullopt;
    std::string text;
    try {
        // Reading and decoding have separate try blocks but report the same kind, so a caller
        // handles one error for a bad configuration.
        text = Supertonic3FileReading::readWholeFile(file, ModelFileLimits::description);
    } catch (const std::exception& failure) {
        throw Supertonic3Error::configLoadFailed(failure.what());
    }
    try {
        return Supertonic3Config::decode(text);
    } catch (const std::exception& failure) {
        throw Supertonic3Error::configLoadFailed(failure.what());
    }
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void Supertonic3ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (textEncoderModel_) return;
    }
    // Runs without the lock, so the getters are not blocked for the length of a download.
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());

    std::lock_guard lock(mutex_);
    // Kept for later: vectorEstimator() needs the folder to load buckets long after this call has
    // returned.
    repoDirectory_ = folder;
    // Read ahead of the models, so a malformed file fails before the slow loading starts. Without
    // a file, config_ keeps its present value.
    if (const auto config = readConfig(folder)) config_ = *config;

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = load(folder, ModelNames::Supertonic3::textEncoderFile, computeUnits_);
    durationPredictorModel_ = load(folder, ModelNames::Supertonic3::durationPredictorFile, computeUnits_);
    vocoderModel_ = load(folder, ModelNames::Supertonic3::vocoderFile, computeUnits_);
    // Bucketed estimators are left out because the length, and with it the file, is not known yet.
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed)
        vectorEstimatorModel_ = load(folder, dynamicFile(veOption_), vectorEstimatorUnits(veOption_, computeUnits_));
    // Measures loading only, as the clock starts after the download; 1.234 s is logged as "1.23".
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof(elapsed), "%.2f", seconds);
    logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

// Takes no lock: both callers already hold mutex_, and a std::mutex must not be locked twice by
// one thread.
std::shared_ptr<MLModel> Supertonic3ModelStore::load(const fs::path& repoDir, const std::string& fileName,
                                                     MLComputeUnits units) const {
    const fs::path location = repoDir / fileName;
    std::error_code error;
    // Checked first so that a missing file is told apart from one that exists but does not load,
    // which becomes corruptedModel below.
    if (!fs::exists(location, error)) throw Supertonic3Error::modelFileNotFound(fileName);
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        auto model = MLModel::load(location, configuration);
        logger_.info("Loaded " + fileName);
        return model;
    } catch (const std::exception& failure) {
        throw Supertonic3Error::corruptedModel(fileName, failure.what());
    }
}

// Call with mutex_ held. The pointer is null before loading and again after unload().
std::shared_ptr<MLModel> Supertonic3ModelStore::loaded(const std::shared_ptr<MLModel>& model) const {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

std::shared_ptr<MLModel> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return loaded(textEncoderModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return loaded(durationPredictorModel_);
}

std::shared_ptr<MLModel> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return loaded(vocoderModel_);
}

Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(std::int64_t forLatentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) return {loaded(vectorEstimatorModel_), forLatentLength};

    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    std::optional<std::int64_t> bucket;
    // Takes the first bucket that is large enough, which is the smallest only because the list
    // ascends. With 128, 256 and 512, length 200 skips 128 and gets 256, length 512 gets 512, and
    // 513 finds none and throws.
    for (const int b : buckets)
        if (b >= forLatentLength) {
            bucket = b;
            break;
        }
    if (!bucket)
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "latent length " + std::to_string(forLatentLength) + " exceeds largest ANE bucket " +
                                                    std::to_string(buckets.back()) + "; use a dynamic VectorEstimator");
    if (const auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
    // Empty only until loadIfNeeded() has obtained its folder once, since unload() keeps it.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    // A bucketed option must carry a quantization, as the file name is made from it and the bucket
    // size.
    const std::string file =
        ModelNames::Supertonic3::vectorEstimatorFile(veOption_.quantization()->rawValue(), static_cast<int>(*bucket));
    // Loads under the lock, so two threads asking for the same bucket cannot load it twice, but
    // other calls on the store wait meanwhile.
    auto model = load(*repoDirectory_, file, vectorEstimatorUnits(veOption_, computeUnits_));
    // Stored only after a successful load, so a bucket that failed is tried again on the next
    // request.
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Must not lock here, because repoDir() takes the mutex itself.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / ModelNames::Supertonic3::unicodeIndexerFile; }

// Drops the store's references only: a model already handed out lives until its holder releases
// it. Clearing the text encoder also lets loadIfNeeded() load again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

} // namespace kelvane
