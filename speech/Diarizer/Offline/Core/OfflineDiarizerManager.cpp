/*
 * Loads, installs and warms up the model set for offline diarization. prepareModels() drives the
 * sequence: an optional purge of the cached repository, a load, initialize(), then prewarming,
 * with one purge and reload if the first load fails. models_ is the shared state, written by
 * initialize() and read to skip work already done. Prewarming pushes dummy input sized from
 * config_ through the models, and its exceptions are logged rather than passed on.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/Elapsed.h"

#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <chrono>
#include <cstdio>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

using tolvek::text::formatted;

} // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// An installed set ends the call early, whatever directory or configuration is passed; switching
// to others takes forceRedownload. The first load error is only logged, the second reaches the
// caller.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                                           bool forceRedownload) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path root = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        // A failed purge does not stop the reload, which then works with whatever is left in the
        // folder.
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }
    // Installs before prewarming, so the set is in place however the warm-up goes. initialize()
    // receives a copy, which leaves `loaded` valid for the two lines after it.
    auto loadAndInstall = [&] {
        auto loaded = OfflineDiarizerModels::load(root, configuration);
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        return loaded.compilationDuration;
    };
    try {
        loadAndInstall();
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    } catch (const std::exception& error) {
        logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
        logger_.info("Attempting fallback download and compilation");
    }
    // Damaged cached files would make the second attempt fail like the first, so they are removed
    // before it.
    try {
        purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        const double seconds = loadAndInstall();
        logger_.info("Fallback download + compile completed in " + formatted("%.2f", seconds) + "s at " + root.string());
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        // Keeps the type of the second error. A load that throws never reaches initialize(), so a
        // previously installed set stays in models_.
        throw;
    }
}

// Each stage has its own try block, so a segmentation failure does not keep the embedding stack
// from being warmed.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto started = std::chrono::steady_clock::now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + formatted("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    started = std::chrono::steady_clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + formatted("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const tolvek::ml::MLModel& model) const {
    tolvek::ml::MLMultiArray audio({1, 1, config_.samplesPerWindow()}, tolvek::ml::MLMultiArrayDataType::float32);
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(audio)}}));
}

// Sends one window of silence through a temporary extractor, described by the smallest possible
// segmentation: one chunk, one frame, one speaker. The nested vectors and the three counts have to
// agree.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                        config_);
    SegmentationOutput oneWindow;
    oneWindow.logProbs = {{{0.0f}}};
    // Full weight for the only speaker in the only frame, so the speaker mask is not empty.
    oneWindow.speakerWeights = {{{1.0f}}};
    oneWindow.numChunks = 1;
    oneWindow.numFrames = 1;
    oneWindow.numSpeakers = 1;
    oneWindow.chunkOffsets = {0.0};
    // The single frame spans the whole window, 10 s by default. The lower bound keeps the duration
    // positive for a zero or negative window.
    oneWindow.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(config_.samplesPerWindow()), 0.0f), oneWindow);
}

// symlink_status() looks at the entry itself, so a dangling link still counts as present, and
// remove_all() deletes a link without touching its target. An entry whose status cannot be read is
// treated as absent.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& directory) const {
    const fs::path folder = directory / Repo(Repo::diarizer).folderName();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    fs::remove_all(folder); // throws the file system's error
}

} // namespace kelvane
