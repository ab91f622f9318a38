/*
 * Turns recorded speech into rows of voice conditioning and keeps such rows in raw files. Samples
 * are loaded at the fixed rate, capped to the encoder's input length and run through the encoder;
 * its output tensor is flattened into dense rows, which two matrix products may then map into
 * another space. The resulting PocketTtsVoiceData can be saved and loaded again without the
 * encoder. The functions share only a logger, so the encoder and projection come from the caller,
 * and the checks made here report failure as PocketTTSError::processingFailed.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"

#include "platform/io/FileInput.h"
#include "platform/ml/Float16.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AtomicFile.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioFormat.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"

#include <algorithm>
#include <cblas.h>
#include <cstdio>
#include <cstring>
#include <map>

namespace kelvane::PocketTtsVoiceCloner {

namespace fs = std::filesystem;
using namespace tolvek::ml;

namespace {

constexpr std::int64_t kEmbeddingDim = PocketTtsConstants::embeddingDim;
constexpr std::int64_t kLatentDim = PocketTtsConstants::latentDim;
// 1024 × 32 = 32768 floats per matrix. reproject compares both matrices with this before handing
// raw pointers to BLAS, which has no way to check their length.
constexpr std::size_t kProjectionValues = static_cast<std::size_t>(kEmbeddingDim * kLatentDim);

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

std::vector<float> loadAudio(const fs::path& url) {
    const auto format = AudioFormat::floatNonInterleaved(static_cast<double>(sampleRate), 1);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    // PocketTTSError derives from std::runtime_error, so the empty-file error thrown inside this
    // block also reaches the handler below and leaves with the "Failed to load audio file" prefix.
    // Callers therefore see one error type for every standard exception raised while converting.
    try {
        std::vector<float> samples = AudioConverter(*format).resampleAudioFile(url.string());
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData cloneVoice(const fs::path& url, const MLModel& encoder, const std::optional<SpeakerProjection>& projection) {
    return cloneVoice(loadAudio(url), encoder, projection);
}

PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    // Assumes the samples are already 24 kHz mono, as loadAudio produces; a caller passing its own
    // buffer must match that. 24000 samples give exactly 1.0 s and pass, 23999 are refused.
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum 1.0s required)");
    // Only the start of a long recording is used: a 12 s clip has 288000 samples, of which the
    // first 240000 reach the encoder. The cap also keeps the copy below inside the input array.
    const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), encoderInputSamples);
    logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));
    MLMultiArray audio({1, 1, encoderInputSamples}, MLMultiArrayDataType::float32);
    std::copy_n(samples.begin(), used, static_cast<float*>(audio.dataPointer()));
    const auto result = encoder.prediction(MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}}));
    const auto value = result->featureValue("conditioning");
    const auto conditioning = value ? value->multiArrayValue() : std::nullopt;
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // Dimensions 1 and 2 are read next as frame count and row width, so an output of lower rank
    // has to be refused first.
    if (shape.size() < 3) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const std::int64_t encodedFrames = shape[1];
    const std::int64_t embDim = shape[2];
    // Rounds up so that a partly filled last frame is kept: 24000 samples give (24000 + 1919) /
    // 1920 = 13 frames, and the full 240000 give 125. The encoder gets the same input length for
    // any clip, so frames past the real audio are dropped here. The second bound stops the request
    // from exceeding what the encoder returned.
    const std::int64_t frames = std::min((used + frameSize - 1) / frameSize, encodedFrames);
    logger().info("Encoded to " + std::to_string(encodedFrames) + " frames, using " + std::to_string(frames));
    std::vector<float> rows = extractConditioning(*conditioning, frames, embDim);
    // extractConditioning signals a refused request by returning an empty vector rather than
    // throwing; this comparison turns that into an error.
    if (static_cast<std::int64_t>(rows.size()) != frames * embDim)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(rows.size()) + ", expected " +
                                               std::to_string(frames * embDim));
    // Runs on dense rows only, and reproject throws unless each row has 1024 values, whereas
    // without a projection the encoder's own row width is kept.
    if (projection) rows = reproject(rows, frames, *projection);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(rows);
    voice.promptLength = static_cast<int>(frames);
    return voice;
}

std::vector<float> extractConditioning(const MLMultiArray& conditioning, std::int64_t frames, std::int64_t embDim) {
    const auto& strides = conditioning.strides();
    const bool strided = strides.size() >= 3;
    // Strides count elements, not bytes. With fewer than three of them the data is taken as
    // densely packed rows.
    const std::int64_t frameStride = strided ? strides[1] : embDim;
    const std::int64_t elementStride = strided ? strides[2] : 1;
    const auto& shape = conditioning.shape();
    // Never read past what the array addresses, whatever the caller asks for.
    if (frames < 0 || embDim < 0 || (shape.size() >= 3 && (frames > shape[1] || embDim > shape[2])) ||
        frames * embDim > conditioning.count())
        return {};
    std::vector<float> out(static_cast<std::size_t>(frames * embDim));
    // Rows may be padded in memory. With a frame stride of 1088 and a width of 1024, value 3 of
    // row 2 is read at 2 × 1088 + 3 = 2179 and written at 2 × 1024 + 3 = 2051. Only when both
    // strides match the dense layout can the block be converted in a single pass.
    const bool contiguous = elementStride == 1 && frameStride == embDim;
    if (conditioning.dataType() == MLMultiArrayDataType::float16) {
        // Half floats are handled as their 16-bit patterns and widened by the conversion helpers.
        const auto* source = static_cast<const std::uint16_t*>(conditioning.dataPointer());
        if (contiguous) {
            halvesToFloats(source, out.data(), out.size());
        } else {
            for (std::int64_t f = 0; f < frames; ++f)
                for (std::int64_t d = 0; d < embDim; ++d)
                    out[static_cast<std::size_t>(f * embDim + d)] = halfToFloat(source[f * frameStride + d * elementStride]);
        }
    } else if (conditioning.dataType() == MLMultiArrayDataType::float32) {
        const auto* source = static_cast<const float*>(conditioning.dataPointer());
        if (contiguous) {
            std::copy_n(source, out.size(), out.data());
        } else {
            for (std::int64_t f = 0; f < frames; ++f)
                for (std::int64_t d = 0; d < embDim; ++d)
                    out[static_cast<std::size_t>(f * embDim + d)] = source[f * frameStride + d * elementStride];
        }
    } else {
        // Other element types are converted value by value rather than reinterpreted.
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t d = 0; d < embDim; ++d)
                out[static_cast<std::size_t>(f * embDim + d)] =
                    static_cast<float>(conditioning.valueAtOffset(f * frameStride + d * elementStride));
    }
    return out;
}

// Computes rows × encoderRecoverPinv × transpose(targetProj): each 1024-value row is squeezed to
// 32 latent values and expanded to 1024 again, so the frame count and row width stay the same.
std::vector<float> reproject(const std::vector<float>& conditioning, std::int64_t frames, const SpeakerProjection& projection) {
    if (frames < 0 || conditioning.size() != static_cast<std::size_t>(frames * kEmbeddingDim))
        throw PocketTTSError::processingFailed("Speaker projection needs rows of " + std::to_string(kEmbeddingDim) + " values: got " +
                                               std::to_string(conditioning.size()) + " values for " + std::to_string(frames) +
                                               " frames");
    if (projection.encoderRecoverPinv.size() != kProjectionValues || projection.targetProj.size() != kProjectionValues)
        throw PocketTTSError::processingFailed("Speaker projection matrices must hold " + std::to_string(kProjectionValues) +
                                               " values");
    // No rows is a valid request with an empty result, answered before BLAS is called with a zero
    // dimension.
    if (frames == 0) return {};
    const int m = static_cast<int>(frames);
    std::vector<float> latent(static_cast<std::size_t>(frames * kLatentDim));
    // (frames × 1024) · (1024 × 32) = frames × 32. In row-major order each leading dimension is
    // the column count of the stored matrix, and beta 0 makes BLAS overwrite the output instead of
    // adding to it.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, kLatentDim, kEmbeddingDim, 1.0f, conditioning.data(), kEmbeddingDim,
                projection.encoderRecoverPinv.data(), kLatentDim, 0.0f, latent.data(), kLatentDim);
    std::vector<float> result(static_cast<std::size_t>(frames * kEmbeddingDim));
    // targetProj is stored as 1024 × 32 and used transposed, so its leading dimension stays 32
    // although the product needs a 32 × 1024 factor.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, kEmbeddingDim, kLatentDim, 1.0f, latent.data(), kLatentDim,
                projection.targetProj.data(), kLatentDim, 0.0f, result.data(), kEmbeddingDim);
    return result;
}

// The file has no header and promptLength is not written; loadVoice derives it again from the
// size. One row takes 1024 × 4 = 4096 bytes, so a full 125-row voice is 512000 bytes, logged as
// 500 KB.
void saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    std::string bytes(voice.audioPrompt.size() * 4, '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size()); // little-endian host
    writeFileAtomically(bytes, url, 0600);
    logger().info("Saved voice to " + url.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& url) {
    const auto checkSize = [](std::uint64_t n) {
        // The lower bound is needed because zero floats would pass the remainder test. 512000
        // bytes are 128000 floats, or 125 whole rows, and pass; 516096 bytes are 126 rows and fail
        // the limit below.
        if (n < 4 || (n / 4) % static_cast<std::uint64_t>(kEmbeddingDim) != 0)
            throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(n) +
                                                   " bytes (not divisible by embedding dim " + std::to_string(kEmbeddingDim) + ")");
        if (n / 4096 > static_cast<std::uint64_t>(maxVoiceFrames))
            throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(n / 4096) + " frames (max " +
                                                   std::to_string(maxVoiceFrames) + ")");
    };
    // Refused by its size before a byte is read; checked again in case it shrank meanwhile.
    const std::string bytes = tolvek::io::readFileOfCheckedSize(url, checkSize);
    checkSize(bytes.size());
    const std::size_t n = bytes.size();
    const std::size_t frames = n / 4096;
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(n / 4);
    // The length comes from the resized vector, not from the file, so the copy cannot run past the
    // destination.
    std::memcpy(voice.audioPrompt.data(), bytes.data(), voice.audioPrompt.size() * 4);
    voice.promptLength = static_cast<int>(frames);
    logger().info("Loaded voice from " + url.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(n / 1024) + " KB)");
    return voice;
}

} // namespace kelvane::PocketTtsVoiceCloner
