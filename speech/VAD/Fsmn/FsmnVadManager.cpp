/*
 * Finds speech in audio by running two models over it and then applying a counting rule to their
 * per-frame output. A file is resampled first; samples are then cut into overlapping runs, each
 * run gives one silence probability per 10 ms frame, and the runs are joined into a single
 * sequence. Segments are decided only on that whole sequence, so run borders do not split them.
 * The lock is held for the model work and the decision, while the decision itself is a static
 * function without shared state.
 */
#include "speech/VAD/Fsmn/FsmnVadManager.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/WaveformFeatures.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Decision constants (frames of 10 ms).
constexpr float speechAtOrBelow = 0.2f;
// In time: a 200 ms window that needs 150 ms of speech, an end after 800 ms without it, leads of
// 350 ms and 700 ms, and a cut at 60 s.
constexpr int window = 20;
constexpr int startThreshold = 15;
constexpr std::int64_t endAfterNonSpeech = 80;
constexpr std::int64_t startLead = 35;
constexpr std::int64_t endLead = 70;
constexpr std::int64_t maxSegmentFrames = 6000;
constexpr std::int64_t msPerFrame = 10;

} // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

std::shared_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return std::make_shared<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const fs::path& audioURL) {
    // Reading and resampling happen before the lock is taken. The overload called next takes it,
    // and the mutex is not recursive, so it must not be held here.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL.string());
    return detect(samples);
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return decide(silenceProbabilities(audio));
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    std::vector<float> probabilities;
    if (audio.empty()) return probabilities;
    const auto count = static_cast<std::int64_t>(audio.size());
    std::int64_t start = 0;
    for (bool first = true;; first = false) {
        const std::int64_t end = std::min(start + maxRunSamples, count);
        const std::vector<float> run =
            chunkSilence(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // Later runs repeat the last two frames already collected, so their first two are dropped.
        // If the first run gives 3052 frames, the next starts at 3050 * 160 = 488000, and its
        // third frame is frame 3052 of the audio.
        const std::size_t skip = first ? 0 : static_cast<std::size_t>(overlapFrames);
        // Nothing new in this run, which also covers a first run without frames; what was
        // collected so far is the result.
        if (run.size() <= skip) break;
        probabilities.insert(probabilities.end(), run.begin() + static_cast<std::ptrdiff_t>(skip), run.end());
        if (start + maxRunSamples >= count) break;
        // The next run starts two frames before the last frame collected. A preprocessor
        // that gives fewer frames than its run holds would make that start stay in place
        // (or go negative), and the loop would never end.
        const std::int64_t next = (static_cast<std::int64_t>(probabilities.size()) - overlapFrames) * frameSamples;
        if (next <= start || next < 0) {
            throw ASRError::processingFailed("FSMN-VAD run did not advance: " + std::to_string(run.size()) +
                                             " frames for the run at sample " + std::to_string(start) +
                                             " put the next run at sample " + std::to_string(next));
        }
        start = next;
    }
    return probabilities;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> chunk) const {
    const MLMultiArray waveform = scaledWaveform(chunk);
    const auto features =
        multiArrayOutput(*models_.preprocessor->prediction(MLDictionaryFeatureProvider::of({{"waveform", waveform}})), "features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features->shape().size() < 2) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor output `features` has shape " +
                                         tolvek::ml::shapeText(features->shape()) + "; [1, E, 400] expected");
    }
    const std::int64_t frames = features->shape()[1];
    // Without this, zero frames would pick the 512 bucket and run the scorer on padding alone.
    if (frames == 0) return {};
    // Takes the smallest bucket that fits, which relies on the list being in ascending order: 600
    // frames go to 1024. A full run of 3052 frames fits 3072.
    const auto bucket = std::find_if(frameBuckets.begin(), frameBuckets.end(), [&](std::int64_t b) { return b >= frames; });
    if (bucket == frameBuckets.end()) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " feature frames; the scorer takes at most " + std::to_string(frameBuckets.back()));
    }
    const std::int64_t values = frames * featureWidth;
    // Checked before copying, since the copy below reads this many values whatever the array
    // really holds.
    if (features->count() < values) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor output `features` holds " + std::to_string(features->count()) +
                                         " values; " + std::to_string(frames) + " frames of 400 need " + std::to_string(values));
    }

    MLMultiArray feats({1, *bucket, featureWidth}, MLMultiArrayDataType::float32);
    auto* into = static_cast<float*>(feats.dataPointer());
    // A raw copy is right only for float32 values without gaps; other types or strides go through
    // element access, which costs more per value.
    if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
        std::memcpy(into, features->dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < values; ++i) into[i] = static_cast<float>((*features)[i]);
    }

    const auto scores = multiArrayOutput(*models_.scorer->prediction(MLDictionaryFeatureProvider::of({{"feats", feats}})), "scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    if (scores->shape().size() != 3 || scores->shape()[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer output `scores` has shape " + tolvek::ml::shapeText(scores->shape()) +
                                         "; [1, T, W] expected");
    }
    const std::int64_t width = scores->shape()[2];
    // Only the rows of real frames are needed, so scores for the padded frames may be there or
    // not.
    if (scores->count() < frames * width) {
        throw ASRError::processingFailed("FSMN-VAD scorer output `scores` holds " + std::to_string(scores->count()) + " values; " +
                                         std::to_string(frames) + " frames of " + std::to_string(width) + " need " +
                                         std::to_string(frames * width));
    }
    std::vector<float> silence(static_cast<std::size_t>(frames));
    const bool flat = scores->dataType() == MLMultiArrayDataType::float32 && scores->isContiguous();
    const auto* data = static_cast<const float*>(scores->dataPointer());
    for (std::int64_t i = 0; i < frames; ++i) {
        // Rows are `width` values long and column 0 is the silence score: with a width of 4, frame
        // 3 is read at index 12.
        silence[static_cast<std::size_t>(i)] = flat ? data[width * i] : static_cast<float>((*scores)[width * i]);
    }
    return silence;
}

// Example: speech in frames 100 to 299 only. The window reaches 15 at frame 114, so the segment
// starts at 79 (790 ms). It falls back to 15 at frame 304, the first frame counted as non-speech;
// the 80th is 383, so the end is 313 (3130 ms). `nonSpeech` counts frames whose window is not
// high, not silent frames as such.
std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
    std::vector<FsmnVadSegment> segments;
    const auto n = static_cast<std::int64_t>(silence.size());
    std::array<int, window> ring{};
    int sum = 0;
    std::size_t oldest = 0;
    bool inSpeech = false;
    bool previousHigh = false;
    std::int64_t nonSpeech = 0;
    std::int64_t segmentStart = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const int flag = silence[static_cast<std::size_t>(i)] <= speechAtOrBelow ? 1 : 0; // NaN is not speech
        // Swaps the flag that leaves the window for the new one, so the sum needs no recount. The
        // ring starts with zeros, so time before the audio counts as non-speech.
        sum += flag - ring[oldest];
        ring[oldest] = flag;
        oldest = (oldest + 1) % ring.size();
        // A window of exactly 15 counts only after a frame that was not high, so a window
        // that stays at 15 alternates.
        const bool high = sum >= startThreshold + 1 || (sum == startThreshold && !previousHigh);
        if (!inSpeech) {
            // previousHigh is false whenever no segment is open, so a sum of exactly 15 is enough
            // to open one.
            if (!high) continue;
            segmentStart = std::max<std::int64_t>(i - startLead, 0);
            nonSpeech = 0;
            inSpeech = true;
            previousHigh = true;
        } else if (high) {
            nonSpeech = 0;
            previousHigh = true;
        } else {
            ++nonSpeech;
            previousHigh = false;
            if (nonSpeech >= endAfterNonSpeech) {
                // The segment opened at least 80 frames before i, so this end lies after its start
                // even when the start was clamped to 0.
                segments.push_back({segmentStart * msPerFrame, (i - endLead) * msPerFrame});
                inSpeech = false;
                // Skips the checks below, which would otherwise add the closed segment a second
                // time.
                continue;
            }
        }
        // Measured from the start including its lead, and checked on high and non-high frames
        // alike.
        if (i - segmentStart >= maxSegmentFrames) {
            segments.push_back({segmentStart * msPerFrame, i * msPerFrame});
            inSpeech = false;
            previousHigh = false;
        } else if (i == n - 1) {
            // Speech still open at the last frame ends with the audio: 500 frames give an end of
            // 5000 ms.
            segments.push_back({segmentStart * msPerFrame, n * msPerFrame});
        }
    }
    return segments;
}

} // namespace kelvane
