/*
 * Turns 16 kHz samples into speaker-labelled turns by walking them in chunks of fixed size. A
 * chunk is zero-padded, segmented into frame activity of its local speakers, embedded once per
 * local speaker, matched against the speaker database and cut into timed turns. The database lives
 * in the manager and not in a call, so a voice can keep its id from chunk to chunk and from one
 * call to the next. initialize() has to run first, since the run throws without models.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"

#include "speech/Diarizer/Offline/DiarizerError.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelvane {

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double norm(const std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) sum += static_cast<double>(v) * v;
    return std::sqrt(sum);
}

} // namespace

// The thresholds are worked out once here, from the configuration given: the default 0.7 makes
// 0.84 for matching a speaker and 0.56 for updating one.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"), config_(config), memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

std::shared_ptr<const tolvek::ml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

// The extractor takes its embedding model before models is moved from; after the move that pointer
// would be null. Setting models_ last also means isAvailable() turns true only once the extractor
// exists.
void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Only the models go. The extractor and the speaker database stay, so speakers already known are
// still there after another initialize().
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Uses a single mask of ones, so every frame counts as speech of one speaker. The mask needs the
// model's own frame count, read from the second dimension of its output: a shape of {1, 589, 3}
// would give 589 ones. The minimum of 10 active frames is fixed here and does not follow
// minActiveFramesCount.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) const {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    // The size test must come before shape[1] is read, and the test for zero or less before the
    // cast to size_t, where a negative dimension would become a huge mask length.
    const auto it = outputs.find("segments");
    if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.size() < 2 ||
        it->second.multiArrayConstraint->shape[1] <= 0)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const auto frames = static_cast<size_t>(it->second.multiArrayConstraint->shape[1]);
    const auto embeddings = embeddingExtractor_->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return embeddings.front();
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate, double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    // Has to precede the rounding and the loop: the rounded seconds mean something only for a
    // checked configuration, and a step above zero is what makes the loop end.
    config_.validate(sampleRate);
    const int64_t roundedDuration = config_.chunkSeconds();
    const int64_t roundedOverlap = config_.overlapSeconds();
    const int64_t chunkSize = sampleRate * roundedDuration;
    const int64_t overlapSize = sampleRate * roundedOverlap;
    // With the default 10 s and no overlap, chunk and step are both 160000 samples; an overlap of
    // 2 s shortens the step to 128000.
    const int64_t step = chunkSize - overlapSize;
    // Segmentation always sees one 10 s window at 16 kHz; the rest of a longer chunk would
    // silently go unheard.
    if (chunkSize > segmentationWindowSamples)
        throw DiarizerError::processingFailed("chunk of " + std::to_string(chunkSize) +
                                              " samples exceeds the segmentation window of " +
                                              std::to_string(segmentationWindowSamples) + " samples");

    std::vector<float> chunkBuffer(static_cast<size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0.0, embeddingSeconds = 0.0, clusteringSeconds = 0.0;
    const auto total = static_cast<int64_t>(samples.size());
    // The last chunk may be short: 25 s of audio is 400000 samples, cut at 0, 160000 and 320000,
    // with 80000 left for the third. Empty input skips the loop and gives a result without
    // segments.
    for (int64_t start = 0; start < total; start += step) {
        const int64_t length = std::min(total - start, chunkSize);
        const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto chunk = processChunkWithSpeakerTracking(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(length)),
                                                     chunkOffset, chunkSize, chunkBuffer);
        for (auto& segment : chunk.segments) segments.push_back(std::move(segment));
        segmentationSeconds += chunk.segmentationSeconds;
        embeddingSeconds += chunk.embeddingSeconds;
        clusteringSeconds += chunk.clusteringSeconds;
        // The minimum keeps the fraction at 1 when the last step reaches past the end; the 25 s
        // example reports 0.4, 0.8 and 1.0.
        if (progressHandler) progressHandler(static_cast<double>(std::min(total, start + step)) / static_cast<double>(total));
    }
    // Reports completion for empty input too, where the loop made no call; otherwise 1.0 is
    // reported a second time.
    if (progressHandler) progressHandler(1.0);
    const auto postStart = Clock::now();
    const double postProcessingSeconds = seconds(postStart, Clock::now());

    DiarizationResult result;
    result.segments = std::move(segments);
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    // Covers the speakers the manager lists now, which may include known speakers and those of
    // earlier calls, not just the ones heard in these samples.
    for (const auto& speaker : speakerManager_.getSpeakerList()) database[speaker.id()] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0.0, segmentationSeconds, embeddingSeconds, clusteringSeconds,
                                     postProcessingSeconds);
    return result;
}

// Needs models_ to be set, which performCompleteDiarization checks before it calls. chunkBuffer
// belongs to the caller and is reused, so its old content is overwritten here.
DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                              int64_t chunkSize, std::vector<float>& chunkBuffer) {
    const auto chunkStart = Clock::now();
    if (chunkBuffer.size() != static_cast<size_t>(chunkSize)) chunkBuffer.assign(static_cast<size_t>(chunkSize), 0.0f);
    // Without this a short last chunk would be followed by samples of the chunk before it; 80000
    // samples must leave 80000 zeros behind them.
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), chunkBuffer.size()), chunkBuffer.begin());

    const auto segmentation =
        segmentationProcessor_.getSegments(chunkBuffer, *models_->segmentationModel, segmentationWindowSamples).first;
    const auto segmented = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();

    const auto& frames = segmentation.at(0);
    // Frames where two local speakers overlap belong to no mask.
    std::vector<std::vector<float>> masks(SegmentationProcessor::localSpeakers, std::vector<float>(frames.size(), 0.0f));
    // With activities of 0 or 1, a frame {1, 0, 0} sums to 1 and is copied, while {1, 1, 0} sums
    // to 2 and stays zero in all masks. This keeps mixed voices out of the embeddings.
    for (size_t f = 0; f < frames.size(); ++f) {
        const float frameActivity = frames[f][0] + frames[f][1] + frames[f][2];
        if (frameActivity < 2.0f)
            for (size_t s = 0; s < masks.size(); ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(chunkBuffer, masks, config_.minActiveFramesCount);
    const auto extracted = Clock::now();

    // Counts overlapped frames as well, although the masks leave them out, so a speaker's activity
    // can be larger than the sum of its mask.
    const auto activities = calculateSpeakerActivities(frames);
    std::vector<std::string> speakerIds(masks.size());
    for (size_t s = 0; s < masks.size(); ++s) {
        // A speaker with exactly the minimum activity is passed over here, as is one whose
        // embedding fails validation. Its id stays empty, and createTimedSegments emits no turn
        // for an empty id.
        if (!(activities[s] > config_.minActiveFramesCount) || !audioValidation_.validateEmbedding(embeddings[s])) continue;
        // The speaker manager is given seconds of speech, not frames: an activity of 100 becomes
        // 1.6875 s. It may return no speaker, which also leaves the id empty.
        const auto speaker = speakerManager_.assignSpeaker(embeddings[s], static_cast<float>(activities[s] * frameStepSeconds));
        if (speaker) speakerIds[s] = speaker->id();
    }
    const auto clustered = Clock::now();

    ChunkResult result;
    // Runs after the last clock reading, so the time spent cutting turns is in none of the three
    // stage timings.
    result.segments = createTimedSegments(frames, embeddings, speakerIds, activities, chunkOffset);
    result.segmentationSeconds = seconds(chunkStart, segmented);
    result.embeddingSeconds = seconds(segmented, extracted);
    result.clusteringSeconds = seconds(extracted, clustered);
    return result;
}

// Sums each local speaker's column; for frames of 0 and 1 that is the number of frames in which
// the speaker is active.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const std::vector<std::vector<float>>& frames) {
    std::vector<float> activities(SegmentationProcessor::localSpeakers, 0.0f);
    for (const auto& frame : frames)
        for (size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
    return activities;
}

// Scans the frames once per local speaker and turns each unbroken run of active frames into at
// most one turn, offset to the time of the whole recording.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const std::vector<std::vector<float>>& frames,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities, double chunkOffset) const {
    std::vector<TimedSpeakerSegment> segments;
    const size_t speakers = std::min({activities.size(), speakerIds.size(), embeddings.size()});
    for (size_t s = 0; s < speakers; ++s) {
        if (activities[s] < config_.minActiveFramesCount) continue;
        // A speaker needs more than 0.3 alone, but only more than 0.15 while another is above 0.3,
        // so a louder voice does not cut a quieter turn short. In {0.2, 0.8, 0} the first speaker
        // is active; in {0.2, 0, 0} it is not.
        auto active = [&](size_t f) {
            bool otherLoud = false;
            for (size_t o = 0; o < frames[f].size(); ++o)
                if (o != s && frames[f][o] > 0.3f) otherLoud = true;
            return frames[f][s] > (otherLoud ? 0.15f : 0.3f);
        };
        // The embedding's length scaled to at most 1: a norm of 5 gives 0.5, and 10 or more gives
        // 1.
        const double quality = std::min(norm(embeddings[s]) / 10.0, 1.0);
        // The run is [a, b), with b the first frame after it, so b - a is at least 1 and can be
        // divided by. At the default minimum of 1 s, 60 frames (1.0125 s) are kept and 59 (about
        // 0.996 s) are dropped.
        auto emit = [&](size_t a, size_t b) {
            const double start = chunkOffset + static_cast<double>(a) * frameStepSeconds;
            const double end = chunkOffset + static_cast<double>(b) * frameStepSeconds;
            if (speakerIds[s].empty() || end - start < config_.minSpeechDuration) return;
            segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(start), static_cast<float>(end),
                                  static_cast<float>(activities[s] / static_cast<double>(b - a) * quality));
        };
        std::optional<size_t> runStart;
        for (size_t f = 0; f < frames.size(); ++f) {
            if (active(f)) {
                if (!runStart) runStart = f;
            } else if (runStart) {
                emit(*runStart, f);
                runStart.reset();
            }
        }
        // A run that lasts to the final frame meets no inactive frame to close it, and would be
        // lost without this.
        if (runStart) emit(*runStart, frames.size());
    }
    // Turns were gathered speaker by speaker, so they need sorting by time; the stable sort keeps
    // local speaker order where starts are equal.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

} // namespace kelvane
