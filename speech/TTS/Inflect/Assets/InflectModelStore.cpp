/*
 * Keeps the encoder and the synthesizer buckets of one Inflect variant in memory behind a single
 * mutex. A load first obtains the repository folder from the downloader, then reads the encoder
 * from it; synthesizer requests map a frame count to a bucket and read that model from the
 * remembered folder on a cache miss. Both paths go through loadModel, which turns file and
 * framework failures into InflectError.
 */
#include "speech/TTS/Inflect/Assets/InflectModelStore.h"

#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/Inflect/Assets/InflectResourceDownloader.h"
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectError.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;

InflectModelStore::InflectModelStore(InflectVariant variant, std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void InflectModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (encoderModel_) return;
    }
    const fs::path folder = InflectResourceDownloader::ensureModels(variant_, directory_);

    std::lock_guard lock(mutex_);
    // Set before the encoder is read: if that read throws, the folder stays known and
    // synthesizer() can still load buckets, while encoder() keeps throwing notInitialized.
    repoDirectory_ = folder;
    encoderModel_ = loadModel(folder, ModelNames::Inflect::encoderFile);
    logger_.info("Inflect " + variant_.rawValue() + " encoder loaded from " + folder.string());
}

std::shared_ptr<MLModel> InflectModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw InflectError::notInitialized();
    return encoderModel_;
}

std::optional<std::int64_t> InflectModelStore::bucketFor(std::int64_t frames) {
    // The list is ascending, so the first match is the tightest: 300 frames give 384, 1025 give
    // 2048, 2049 give nothing, and zero or negative counts give 256.
    for (const std::int64_t bucket : InflectConstants::frameBuckets)
        if (bucket >= frames) return bucket;
    return std::nullopt;
}

InflectModelStore::Bucket InflectModelStore::synthesizer(std::int64_t forFrames) {
    const auto bucket = bucketFor(forFrames);
    if (!bucket) throw InflectError::durationOverflow(forFrames, InflectConstants::maxFrames);

    std::lock_guard lock(mutex_);
    // Keyed by bucket size, not by the requested frames, so requests for 300 and 384 frames share
    // one model.
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    if (!repoDirectory_) throw InflectError::notInitialized();
    auto model = loadModel(*repoDirectory_, ModelNames::Inflect::synthesizerFile(static_cast<int>(*bucket)));
    bucketModels_[*bucket] = model;
    logger_.info("Inflect " + variant_.rawValue() + " synthesizer bucket f" + std::to_string(*bucket) + " loaded");
    return {std::move(model), *bucket};
}

void InflectModelStore::unload() {
    std::lock_guard lock(mutex_);
    // Only the store's references go; a caller still holding a returned shared_ptr keeps its model
    // alive.
    encoderModel_.reset();
    bucketModels_.clear();
}

std::optional<fs::path> InflectModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

std::size_t InflectModelStore::loadedBucketCount() const {
    std::lock_guard lock(mutex_);
    return bucketModels_.size();
}

std::shared_ptr<MLModel> InflectModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path location = repoDir / fileName;
    std::error_code error;
    // With the error_code overload a failed check does not throw filesystem_error; it counts as a
    // missing file.
    if (!fs::exists(location, error)) throw InflectError::modelFileNotFound(fileName);
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return MLModel::load(location, configuration);
    } catch (const std::exception& failure) {
        throw InflectError::corruptedModel(fileName, failure.what());
    }
}

} // namespace kelvane
