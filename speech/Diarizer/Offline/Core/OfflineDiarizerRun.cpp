// The runs of OfflineDiarizerManager: the preparation stage (segmentation and embedding
// extraction side by side) and the whole-run entry points.

#include "platform/dispatch/WorkerPool.h"
#include "speech/Shared/Elapsed.h"
#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Diarizer/Offline/Core/SegmentationChunkStream.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/AudioSourceFactory.h"
#include "speech/Shared/TaskCancellation.h"

#include <chrono>

namespace kelvane {

namespace {

// An exception_ptr does not reveal its type, so the error is rethrown and caught again. The
// pointer must not be null; prepare tests it before calling.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Rounds sampleCount / step up, with a floor of 1. With a step of 16000, 16000 samples give 1,
// 16001 give 2, and an empty recording gives 1. The result serves as the total passed to the
// progress callback.
int64_t OfflineDiarizerManager::expectedChunkCount(int64_t sampleCount) const {
    const int64_t step = config_.samplesPerStep();
    const int64_t expected = sampleCount > 0 ? (sampleCount - 1) / step + 1 : 0;
    return std::max<int64_t>(expected, 1);
}

PreparedDiarization OfflineDiarizerManager::prepare(const std::vector<float>& audio, const ProgressCallback& progressCallback) {
    return prepare(std::make_shared<ArrayAudioSampleSource>(audio), 0.0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
    config_.validate();
    // The second check covers a prepareModels call that returns without having set models_, so the
    // dereference below needs no further test.
    if (!models_) prepareModels(std::nullopt, std::nullopt, false);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    // Both tasks read these local copies, so replacing models_ or config_ during a run does not
    // change what the tasks see.
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;

    const auto started = std::chrono::steady_clock::now();
    const int64_t expected = expectedChunkCount(audioSource->sampleCount());
    SegmentationChunkStream stream;

    // Both tasks see the caller's cancellation, and a run token that stops segmentation
    // early once extraction has failed (its result could no longer be used).
    tolvek::dispatch::CancellationToken runToken;
    auto tokens = TaskCancellation::current();
    tokens.push_back(runToken);

    // Each task writes its own outputs, seconds and error slot, and they are read after
    // parallelFor returns, so they need no lock. The tasks capture these locals by reference and
    // must both end before this frame does.
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> embeddings;
    double segmentationSeconds = 0.0, embeddingSeconds = 0.0;
    std::exception_ptr segmentationError, embeddingError;

    auto segmentationTask = [&] {
        TaskCancellation::Scope scope(tokens);
        const auto taskStarted = std::chrono::steady_clock::now();
        try {
            OfflineSegmentationProcessor processor;
            segmentation = processor.process(*audioSource, *models.segmentationModel, config, [&](const SegmentationChunk& chunk) {
                // chunkIndex counts from 0, so the first of 5 windows reports (1, 5). The callback
                // runs on whichever thread executes the segmentation task.
                if (progressCallback) progressCallback(chunk.chunkIndex + 1, expected);
                // A refused chunk means extraction has already ended the stream, so segmentation
                // is told to stop instead of computing windows that have no reader.
                return stream.yield(chunk) == SegmentationChunkStream::YieldResult::enqueued ? SegmentationChunkContinuation::proceed
                                                                                             : SegmentationChunkContinuation::stop;
            });
            segmentationSeconds = secondsSince(taskStarted);
            stream.finish();
        } catch (...) {
            segmentationError = std::current_exception();
            // Without this the reader would wait in next() forever. The reader rethrows the same
            // error, so embeddingError is normally set as well and the check after the join has to
            // pick one.
            stream.finish(segmentationError);
        }
    };
    auto embeddingTask = [&] {
        TaskCancellation::Scope scope(tokens);
        try {
            // Built inside the try so that a failing constructor also ends the stream and stops
            // segmentation. The clock starts afterwards, which keeps construction out of the
            // embedding time.
            OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
            const auto taskStarted = std::chrono::steady_clock::now();
            embeddings = extractor.extractEmbeddings(*audioSource, stream);
            embeddingSeconds = secondsSince(taskStarted);
        } catch (...) {
            embeddingError = std::current_exception();
            runToken.cancel();
            stream.finish(embeddingError);
        }
    };
    // Item 0 (segmentation) is always taken first and never waits for the reader, so the
    // pair cannot deadlock even when no pool thread is free and the caller runs both.
    tolvek::dispatch::WorkerPool::shared().parallelFor(2, 2, [&](size_t item) {
        if (item == 0) {
            segmentationTask();
        } else {
            embeddingTask();
        }
    });

    // Segmentation's error is reported first, unless it only stopped because extraction
    // had already failed.
    if (segmentationError && !(embeddingError && isCancellation(segmentationError) && !TaskCancellation::isCancelled())) {
        std::rethrow_exception(segmentationError);
    }
    if (embeddingError) std::rethrow_exception(embeddingError);

    logger_.debug("Segmentation completed in " + tolvek::text::swiftText(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  tolvek::text::swiftText(embeddingSeconds) + "s (async)");
    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation);
    prepared.timedEmbeddings = std::move(embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    prepared.prepareWallSeconds = secondsSince(started);
    return prepared;
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio, const ProgressCallback& progressCallback) {
    return process(std::make_shared<ArrayAudioSampleSource>(audio), 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback) {
    AudioSourceFactory factory;
    auto [source, loadingSeconds] =
        factory.makeDiskBackedSource(audioFile.string(), static_cast<int>(config_.segmentation.sampleRate));
    // Held by its concrete type because cleanup() is called on it here, while process takes it as
    // a plain AudioSampleSource.
    auto shared = std::make_shared<DiskBackedAudioSampleSource>(std::move(source));
    try {
        auto result = process(shared, loadingSeconds, progressCallback);
        // Cleanup waits until clustering is done, since the prepared run keeps the source for
        // re-embedding spans. The catch branch does the same before passing the error on.
        shared->cleanup();
        return result;
    } catch (...) {
        shared->cleanup();
        throw;
    }
}

} // namespace kelvane
