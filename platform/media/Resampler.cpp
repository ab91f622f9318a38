/*
 * Converts sample rates through a soxr stream: interleaved input goes in, and separate channels
 * are appended to a PcmBuffer or a vector. The public calls check the stream's state and go
 * through a run() overload, which gives the shared pump() loop two lambdas, one providing output
 * space and one recording how much was filled. finish() sends null input to flush the filter and
 * has an effect only once. After it, process() throws even for an empty piece.
 */
#include "platform/media/Resampler.h"

#include "platform/media/MediaError.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace tolvek::media {

namespace {

// Room left in a buffer above the expected output of a piece, for the rounding of the rate
// ratio.
constexpr std::size_t bufferOutputSlack = 64;

// Feeds `frames` frames (null input ends the stream) through the converter. The converter
// takes only as much input as fits the output space it is given, so the loop asks `room`
// for space of at least the expected output each round (channel pointers and how many
// frames fit), tells `commit` what was written there, and goes again until all input is in
// and the converter stops short of the space.
template <class Room, class Commit>
std::size_t pump(soxr* converter, const float* input, std::size_t frames, unsigned channels, double ratio, std::size_t slack,
                 Room room, Commit commit) {
    std::size_t appended = 0;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t remaining = frames - consumed;
        // With 1001 frames left, a ratio of 0.5 and a slack of 64, this asks for 501 + 64 = 565
        // frames. During a flush nothing remains, so the request is the slack alone; it must be
        // above zero, or a vector would offer no space and the loop would never end.
        const auto wanted = static_cast<std::size_t>(std::ceil(static_cast<double>(remaining) * ratio)) + slack;
        std::size_t space = 0;
        float** out = room(wanted, space);
        std::size_t used = 0;
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(converter, input ? input + consumed * channels : nullptr, remaining,
                                                input ? &used : nullptr, out, space, &produced);
        // Runs before the throw so that a vector enlarged for this round is cut back to the
        // samples it held.
        commit(error ? 0 : produced);
        if (error) throw MediaError(std::string("resampling failed: ") + error);
        consumed += input ? used : 0;
        appended += produced;
        if (produced == space) continue; // more may be waiting: grow and ask again
        if (consumed >= frames) return appended;
        if (used == 0 && produced == 0) throw MediaError("resampling made no progress");
    }
}

} // namespace

Resampler::Resampler(double inputRate, double outputRate, unsigned channels, Quality quality)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(channels), outputChannels_(channels, nullptr) {
    // The negated comparisons also reject NaN, which a plain test for zero or less would let
    // through.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate) || channels == 0) {
        throw MediaError("no converter for these rates and channels");
    }
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_S);
    const soxr_quality_spec_t q = soxr_quality_spec(quality == Quality::veryHigh ? SOXR_VHQ : SOXR_HQ, 0);
    converter_ = soxr_create(inputRate, outputRate, channels, &error, &io, &q, nullptr);
    if (error || !converter_) {
        if (converter_) soxr_delete(converter_);
        throw MediaError(std::string("no converter for these rates and channels: ") + soxr_strerror(error));
    }
}

Resampler::~Resampler() { soxr_delete(converter_); }

std::size_t Resampler::process(const float* interleaved, std::size_t frames, PcmBuffer& output) {
    if (finished_) throw MediaError("the resampler's stream has ended");
    // An empty piece may carry a null pointer, which run() would take for the end of the stream.
    if (frames == 0) return 0;
    return run(interleaved, frames, output);
}

std::size_t Resampler::process(std::span<const float> mono, std::vector<float>& output) {
    if (finished_) throw MediaError("the resampler's stream has ended");
    if (mono.empty()) return 0;
    return run(mono.data(), mono.size(), output);
}

std::size_t Resampler::finish(PcmBuffer& output) {
    if (finished_) return 0;
    // Set before the flush, so the stream counts as ended even if the flush throws.
    finished_ = true;
    return run(static_cast<const float*>(nullptr), 0, output);
}

std::size_t Resampler::finish(std::vector<float>& output) {
    if (finished_) return 0;
    finished_ = true;
    return run(static_cast<const float*>(nullptr), 0, output);
}

std::vector<float> Resampler::convert(std::span<const float> mono, double inputRate, double outputRate, Quality quality) {
    Resampler resampler(inputRate, outputRate, 1, quality);
    std::vector<float> output;
    // Going from 48000 to 16000 Hz, 48000 samples reserve 16000 + 1024 = 17024, which is what the
    // first round of process() resizes to.
    output.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * outputRate / inputRate)) + monoOutputSlack);
    resampler.process(mono, output);
    resampler.finish(output);
    return output;
}

std::size_t Resampler::run(const float* interleaved, std::size_t frames, PcmBuffer& output) {
    if (output.channelCount() != channels_) throw MediaError("resampler output has the wrong channel count");
    const auto room = [&](std::size_t wanted, std::size_t& space) {
        if (output.frameCapacity() - output.frameLength() < wanted) output.reserveFrames(output.frameLength() + wanted);
        space = output.frameCapacity() - output.frameLength();
        // The pointers are taken anew each round and after any growth, since reserveFrames() moves
        // the samples; the offset places new frames behind the valid ones.
        for (unsigned c = 0; c < channels_; ++c) outputChannels_[c] = output.channel(c) + output.frameLength();
        return outputChannels_.data();
    };
    const auto commit = [&](std::size_t produced) { output.setFrameLength(output.frameLength() + produced); };
    return pump(converter_, interleaved, frames, channels_, outputRate_ / inputRate_, bufferOutputSlack, room, commit);
}

std::size_t Resampler::run(const float* mono, std::size_t frames, std::vector<float>& output) {
    if (channels_ != 1) throw MediaError("resampler output has the wrong channel count");
    std::size_t start = 0;
    const auto room = [&](std::size_t wanted, std::size_t& space) {
        start = output.size();
        // soxr writes through a raw pointer, so the vector is enlarged to the full request first
        // and commit cuts it back to what was produced.
        output.resize(start + wanted);
        space = wanted;
        outputChannels_[0] = output.data() + start;
        return outputChannels_.data();
    };
    const auto commit = [&](std::size_t produced) { output.resize(start + produced); };
    return pump(converter_, mono, frames, 1, outputRate_ / inputRate_, monoOutputSlack, room, commit);
}

double Resampler::delay() const { return soxr_delay(converter_); }

} // namespace tolvek::media
