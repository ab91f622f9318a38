/*
 * Audio is queued by the enqueue calls, turned into mean-normalised mel frames by
 * processAudioQueue, and handed out one model block at a time by emitNextChunk, together with a
 * sliding piece of the decoder mask. The two queues, the running mean with its count, and the mask
 * position together make up the stream position, so takeSnapshot, rollback and reset handle them
 * as one. Mel processing waits for hasNextChunk or emitNextChunk unless the enqueue call does it.
 * At the end of a stream, drainRightContextWithSilence pads the audio so that the last real
 * samples reach the model.
 */
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelvane {

namespace {

// The 2^40 cap applies to each intermediate result, so nested calls stay far below the 64-bit
// range. Only the upper bound is tested, because the operands are sizes of at least 1.
std::int64_t checked(std::int64_t a, std::int64_t b, bool multiply, const char* what) {
    std::int64_t out = 0;
    const bool overflow = multiply ? __builtin_mul_overflow(a, b, &out) : __builtin_add_overflow(a, b, &out);
    if (overflow || out > (std::int64_t{1} << 40))
        throw LSEENDError::initializationFailed(std::string("LS-EEND config: the ") + what + " is too large");
    return out;
}

AudioMelSpectrogram::Parameters melParameters(const LSEENDMetadata& m) {
    // These limits must come before the narrowing to int below. winLength needs none of its own,
    // because nFFT() is never smaller: a winLength of 400 gives 512.
    if (m.sampleRate > (1 << 30) || m.nMels > (1 << 20) || m.nFFT() > (1 << 24) || m.hopLength > (1 << 24))
        throw LSEENDError::initializationFailed("LS-EEND config: the mel geometry is too large");
    AudioMelSpectrogram::Parameters p;
    p.sampleRate = static_cast<int>(m.sampleRate);
    p.nMels = static_cast<int>(m.nMels);
    p.nFFT = static_cast<int>(m.nFFT());
    p.hopLength = static_cast<int>(m.hopLength);
    p.winLength = static_cast<int>(m.winLength);
    p.preemph = 0.0f;
    p.padTo = 1;
    p.logFloor = 1e-10f;
    p.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    p.windowPeriodic = true;
    return p;
}

} // namespace

// The flush length is hopLength × (contextSize + convDelay × subsampling) + nFFT / 2: with 80, 7,
// 9, 10 and 256 that is 80 × 97 + 128 = 7888 samples. A snapshot must come from the same geometry,
// since its queues replace the ones that would be sized here.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, const Snapshot* snapshot)
    : metadata_(m), nMels_(m.nMels), nFFT_(m.nFFT()), chunkFrames_(m.chunkSize),
      flushSampleCount_(
          checked(checked(m.hopLength,
                          checked(m.contextSize, checked(m.convDelay, m.subsampling, true, "flush length"), false, "flush length"),
                          true, "flush length"),
                  m.nFFT() / 2, false, "flush length")),
      melSpectrogram_(melParameters(m)), converter_(static_cast<double>(m.sampleRate)),
      input_(m, snapshot ? std::optional<LSEENDState>(snapshot->state) : std::nullopt) {
    decoderMask_.assign(static_cast<std::size_t>(checked(m.convDelay, m.chunkSize, false, "decoder mask")), 1.0f);
    std::fill(decoderMask_.begin(), decoderMask_.begin() + m.convDelay, 0.0f);
    const std::int64_t blockMel = checked(m.subsampling, m.chunkSize, true, "block");
    const std::int64_t blockSamples = checked(blockMel, m.hopLength, true, "block");
    // A window shorter than the step it advances by would skip frames and read past the buffer.
    if (2 * m.contextSize + 1 < m.subsampling)
        throw LSEENDError::initializationFailed("LS-EEND config: subsampling must be at most 2 * contextSize + 1");
    // The context around an audio block totals nFFT - hopLength samples, which a larger hop would
    // make negative.
    if (nFFT_ < m.hopLength) throw LSEENDError::initializationFailed("LS-EEND config: hopLength must be at most nFFT");
    if (snapshot) {
        melQueue_ = snapshot->melQueue;
        audioQueue_ = snapshot->audioQueue;
        cmnMean_ = snapshot->cmnMean;
        cmnCount_ = snapshot->cmnCount;
        decoderMaskEnd_ = snapshot->decoderMaskEnd;
    } else {
        audioQueue_ = StreamingChunkQueue(blockSamples, nFFT_ / 2, nFFT_ / 2 - m.hopLength, 1);
        // Block and context add up to melFrames(), the count loadInputs insists on: chunkSize 10,
        // subsampling 10 and contextSize 7 give 100 + 7 - 2 = 105. The third argument may
        // therefore be negative, as long as the context total is not.
        melQueue_ = StreamingChunkQueue(blockMel, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
        cmnMean_.assign(static_cast<std::size_t>(m.nMels), 0.0f);
    }
}

// Counts the blocks already in the mel queue; audio that processAudioQueue has not yet turned into
// frames is left out.
std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eager) {
    std::lock_guard guard(lock_);
    const double target = static_cast<double>(metadata_.sampleRate);
    if (!sampleRate || *sampleRate == target) {
        audioQueue_.append(samples);
    } else if (!samples.empty()) {
        scratch_.clear();
        if (!resampler_.converter || resampler_.rate != *sampleRate) {
            // A new source rate starts a new converter; the old one's held-back samples go first.
            auto next = std::make_unique<tolvek::media::Resampler>(*sampleRate, target, 1);
            // The new converter already exists here, so if building it throws, the old one still
            // has its samples.
            if (resampler_.converter) resampler_.converter->finish(scratch_);
            resampler_ = {std::move(next), *sampleRate};
        }
        resampler_.converter->process(samples, scratch_);
        audioQueue_.append(scratch_);
    }
    if (eager) processAudioQueue();
}

// Conversion comes before the append, so a failure there leaves the queue untouched.
void LSEENDFeatureProvider::enqueueClip(std::span<const float> samples, std::optional<double> sampleRate) {
    std::vector<float> converted =
        sampleRate ? converter_.resample(samples, *sampleRate) : std::vector<float>(samples.begin(), samples.end());
    std::lock_guard guard(lock_);
    audioQueue_.append(converted);
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& file) {
    const std::vector<float> samples = converter_.resampleAudioFile(file.string());
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueue();
    return static_cast<std::int64_t>(samples.size());
}

// Leaves an empty slot behind, so audio at another rate that arrives meanwhile starts a converter
// with no memory of the session.
LSEENDFeatureProvider::Resampler LSEENDFeatureProvider::takeResampler() {
    std::lock_guard guard(lock_);
    return std::exchange(resampler_, {});
}

void LSEENDFeatureProvider::restoreResampler(Resampler resampler) {
    std::lock_guard guard(lock_);
    resampler_ = std::move(resampler);
}

// The caller must hold lock_, which is not recursive. Audio short of a whole chunk stays queued.
void LSEENDFeatureProvider::processAudioQueue() {
    const std::span<const float> window = audioQueue_.popAllChunks();
    if (window.empty()) return;
    AudioMelSpectrogram::FlatResult mel =
        melSpectrogram_.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const std::size_t bands = static_cast<std::size_t>(nMels_);
    const std::size_t frames = static_cast<std::size_t>(mel.melLength);
    float* values = mel.mel.data();
    for (std::size_t t = 0; t < frames; ++t) {
        float* frame = values + t * bands;
        // The count goes up first, so the first weight is 1 rather than a division by zero. The
        // mean includes the current frame before it is subtracted: band values 2 and 4 give means
        // 2 and 3, and outputs 0 and 1.
        cmnCount_ += 1;
        const float w = 1.0f / static_cast<float>(cmnCount_);
        for (std::size_t b = 0; b < bands; ++b) {
            const float v = frame[b] * log10Scale;
            cmnMean_[b] = cmnMean_[b] + w * (v - cmnMean_[b]);
            frame[b] = v - cmnMean_[b];
        }
    }
    melQueue_.append(std::span<const float>(values, frames * bands));
}

bool LSEENDFeatureProvider::hasNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueue();
    return melQueue_.hasChunk();
}

// Returns the same input object on each call, so a block must be used before the next one is
// emitted. Popping the window and moving the mask position are undone only by a rollback.
LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueue();
    const std::span<const float> window = melQueue_.popNextChunk();
    if (window.empty()) return nullptr;
    const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The mask window advances one block at a time until it rests on the final ones. With
    // convDelay 9 and chunkFrames_ 4 the mask has 13 entries and the end moves through 4, 8, 12
    // and 13, giving warm-up counts of 4, 4, 1 and 0.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::int64_t start = end - chunkFrames_;
    input_.loadInputs(window.data(), static_cast<std::int64_t>(window.size()), decoderMask_.data() + start, chunkFrames_,
                      std::min(chunkFrames_, maskCount - end));
    return &input_;
}

// Call it once per stream end, because each call appends the full flush length again.
void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    if (resampler_.converter) {
        scratch_.clear();
        resampler_.converter->finish(scratch_);
        audioQueue_.append(scratch_);
        resampler_ = {};
    }
    audioQueue_.append(0.0f, flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats;
    // Whatever exceeds the context is rounded up to whole chunks. With a chunk of 8000 and a
    // context of 176, 20000 unread samples give r = 3824, so 4176 zeros follow and 24176 = 3 ×
    // 8000 + 176 remain. The outer modulo adds nothing when r is already 0.
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
    audioQueue_.append(0.0f, (chunk - r) % chunk);
    if (flush) processAudioQueue();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

// The state is copied again so that later predictions, which write into the live arrays, leave the
// snapshot usable for another rollback. The streaming converter is not touched.
void LSEENDFeatureProvider::rollback(const Snapshot& snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    if (!keepingState) input_.setState(snapshot.state.copy());
    melQueue_ = snapshot.melQueue;
    audioQueue_ = snapshot.audioQueue;
    cmnMean_ = snapshot.cmnMean;
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    // Going back to 0 makes the new stream repeat the warm-up blocks.
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    resampler_ = {};
    input_.resetState();
}

std::vector<float> LSEENDFeatureProvider::cmnMean() const {
    std::lock_guard guard(lock_);
    return cmnMean_;
}
std::int64_t LSEENDFeatureProvider::cmnCount() const {
    std::lock_guard guard(lock_);
    return cmnCount_;
}
std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    std::lock_guard guard(lock_);
    return decoderMaskEnd_;
}
// Includes samples kept as context, but not those still held back in the streaming converter.
std::int64_t LSEENDFeatureProvider::unreadAudioSamples() const {
    std::lock_guard guard(lock_);
    return audioQueue_.unreadFloats();
}
bool LSEENDFeatureProvider::isRightContextEmpty() const {
    std::lock_guard guard(lock_);
    return isRightContextEmpty_;
}

} // namespace kelvane
