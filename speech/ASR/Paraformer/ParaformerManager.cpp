/*
 * Carries a recording from samples to text or timed segments. The transcribe calls that take
 * samples lock the manager, run the chain of models through to logits, then decode; the overloads
 * taking a path only resample and hand over. The chain passes on validLen, the count of real
 * feature frames, because model outputs may be longer than that, and the code reads back just the
 * valid part. The weights that fire the tokens are kept with the logits, since the timestamps are
 * worked out from them again.
 */
#include "speech/ASR/Paraformer/ParaformerManager.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Paraformer/ParaformerCif.h"
#include "speech/ASR/Paraformer/ParaformerConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/FeatureFrames.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/OutputArrays.h"
#include "speech/ASR/Shared/PieceText.h"
#include "speech/Shared/AudioConverter.h"

#include <algorithm>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

const std::string paraformerFamily = "Paraformer";

// The pieces of the first `tokenCount` positions worth showing: ids of 3 and more with a
// vocabulary entry.
std::vector<std::string> tokenPieces(const MLMultiArray& logits, int tokenCount, const TokenVocabulary& vocabulary) {
    // Checked here although runDecoder checks too, because the public decode methods accept logits
    // from any caller. The 0 leaves the vocabulary width open.
    FeatureFrames::requireCovers(logits, {1, tokenCount, 0}, "logits", paraformerFamily, "decoder");
    std::vector<std::string> pieces;
    for (const int id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // The blank, sos and eos ids are 0, 1 and 2, so one comparison drops all three.
        if (id <= ParaformerConfig::eosId) continue;
        const auto found = vocabulary.find(id);
        if (found != vocabulary.end()) pieces.push_back(found->second);
    }
    return pieces;
}

} // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

const AppLogger& ParaformerManager::logger() {
    static const AppLogger log("ParaformerManager");
    return log;
}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    // Resampling runs before the lock is taken. Locking here as well would deadlock, since the
    // overload called locks the same non-recursive mutex.
    return transcribe(converter.resampleAudioFile(audioURL.string()));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    return transcribeWithTimestamps(converter.resampleAudioFile(audioURL.string()));
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) {
    const std::lock_guard lock(mutex_);
    const auto decoded = run(audio);
    // No token fired, as can happen with silence: the answer is empty text, not an error.
    if (!decoded) return {};
    return decode(decoded->logits, decoded->tokenCount);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::vector<float>& audio) {
    const std::lock_guard lock(mutex_);
    const auto decoded = run(audio);
    if (!decoded) return {};
    // The samples go along because align looks for voiced stretches in them.
    return decodeWithTimestamps(decoded->logits, decoded->tokenCount, decoded->alphas, audio);
}

std::optional<ParaformerManager::Decoded> ParaformerManager::run(const std::vector<float>& audio) {
    const MLMultiArray features = FeatureFrames::runPreprocessor(*models_.preprocessor, audio, ParaformerConfig::waveformScale,
                                                                 ParaformerConfig::featureDim, paraformerFamily);
    const std::int64_t frames = FeatureFrames::frameCount(features);
    // The result is text only, so a cut recording could not say it was cut: refuse it.
    FeatureFrames::requireWithinLimit(frames, ParaformerConfig::decoderEncFrames, paraformerFamily);
    const int validLen = static_cast<int>(frames);
    // The limit above leaves 512 as the longest bucket in use: 200 frames are padded to 256, 300
    // to 512.
    const int bucket = ParaformerConfig::pickEncoderBucket(validLen);

    const MLMultiArray encOut = runEncoder(features, validLen, bucket);
    std::vector<float> alphas = runCifAlphas(encOut, validLen);
    // Unpacked once because the rows are used twice, for the embeddings and as decoder input.
    const std::vector<std::vector<float>> encRows = rows(encOut, validLen, ParaformerConfig::encoderDim);
    ParaformerCif::Result fired = ParaformerCif::integrateAndFireWithFireFrames(encRows, alphas);
    // The decoder has 128 token slots, so 130 fired tokens give 128 and the last two are left out;
    // the log line still reports 130.
    const int tokenCount = static_cast<int>(std::min<std::size_t>(fired.embeds.size(), ParaformerConfig::decoderMaxTokens));
    logger().debug("Paraformer: " + std::to_string(validLen) + " frames, bucket " + std::to_string(bucket) + ", " +
                   std::to_string(fired.embeds.size()) + " tokens fired");
    if (tokenCount == 0) return std::nullopt;
    return Decoded{runDecoder(encRows, validLen, fired.embeds, tokenCount), tokenCount, std::move(alphas)};
}

MLMultiArray ParaformerManager::runEncoder(const MLMultiArray& features, int validLen, int bucket) {
    // The padded input has the bucket's length, so speech_lengths has to tell the model how many
    // frames are real.
    const auto result = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", MLFeatureValue(FeatureFrames::paddedFrames(features, validLen, bucket, ParaformerConfig::featureDim))},
         {"speech_lengths", MLFeatureValue(FeatureFrames::scalarInt32(validLen))}}));
    MLMultiArray encOut = FeatureFrames::requiredOutput(*result, "enc_out", paraformerFamily, "encoder");
    // The method rows reads validLen frames of 512 values without bounds checks of its own, so a
    // short output must fail here.
    FeatureFrames::requireCovers(encOut, {1, validLen, ParaformerConfig::encoderDim}, "enc_out", paraformerFamily, "encoder");
    return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const MLMultiArray& encOut, int validLen) {
    const auto result = models_.cifAlphas->prediction(MLDictionaryFeatureProvider({{"enc_out", MLFeatureValue(encOut)}}));
    const MLMultiArray alphas = FeatureFrames::requiredOutput(*result, "alphas", paraformerFamily, "CifAlphas");
    FeatureFrames::requireCovers(alphas, {1, validLen}, "alphas", paraformerFamily, "CifAlphas");
    const FloatReader read(alphas);
    const std::int64_t stride = alphas.strides()[1];
    std::vector<float> values(static_cast<std::size_t>(validLen));
    // Positions in the buffer come from the stride, as neighbouring weights need not be adjacent.
    // Values past validLen are left unread, so weights for padding cannot fire a token.
    for (int i = 0; i < validLen; ++i) values[static_cast<std::size_t>(i)] = read(i * stride);
    return values;
}

std::vector<std::vector<float>> ParaformerManager::rows(const MLMultiArray& encOut, int count, int dim) {
    const FloatReader read(encOut);
    // Strides serve as element offsets, and a row may take more room than its 512 values. With a
    // row stride of 576 and a value stride of 1, value 3 of row 2 is read at 1155.
    const std::int64_t rowStride = encOut.strides()[1];
    const std::int64_t valueStride = encOut.strides()[2];
    std::vector<std::vector<float>> result(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(dim)));
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < dim; ++j)
            result[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = read(i * rowStride + j * valueStride);
    return result;
}

MLMultiArray ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                           const std::vector<std::vector<float>>& embeds, int tokenCount) {
    constexpr std::int64_t dim = ParaformerConfig::encoderDim;
    // Both inputs have a fixed shape, 512 frames and 128 tokens, with elen and tn giving the used
    // part. Rows are written packed at i * 512; validLen and tokenCount were bounded in run, which
    // keeps the copies inside the arrays.
    MLMultiArray enc({1, ParaformerConfig::decoderEncFrames, dim}, MLMultiArrayDataType::float32);
    float* encValues = static_cast<float*>(enc.dataPointer());
    for (int i = 0; i < validLen; ++i) std::copy_n(encRows[static_cast<std::size_t>(i)].data(), dim, encValues + i * dim);
    MLMultiArray ac({1, ParaformerConfig::decoderMaxTokens, dim}, MLMultiArrayDataType::float32);
    float* acValues = static_cast<float*>(ac.dataPointer());
    for (int i = 0; i < tokenCount; ++i) std::copy_n(embeds[static_cast<std::size_t>(i)].data(), dim, acValues + i * dim);

    const auto result =
        models_.decoder->prediction(MLDictionaryFeatureProvider({{"enc", MLFeatureValue(enc)},
                                                                 {"elen", MLFeatureValue(FeatureFrames::scalarInt32(validLen))},
                                                                 {"ac", MLFeatureValue(ac)},
                                                                 {"tn", MLFeatureValue(FeatureFrames::scalarInt32(tokenCount))}}));
    MLMultiArray logits = FeatureFrames::requiredOutput(*result, "logits", paraformerFamily, "decoder");
    FeatureFrames::requireCovers(logits, {1, tokenCount, 0}, "logits", paraformerFamily, "decoder");
    return logits;
}

std::string ParaformerManager::decode(const MLMultiArray& logits, int tokenCount) const {
    return joinPieces(tokenPieces(logits, tokenCount, *models_.vocabulary));
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const MLMultiArray& logits, int tokenCount,
                                                                        const std::vector<float>& alphas,
                                                                        const std::vector<float>& audio) const {
    std::vector<std::string> pieces = tokenPieces(logits, tokenCount, *models_.vocabulary);
    // Empty pieces have to go before aligning: align gives each piece an interval between two
    // fires, so one without text would use up an interval of its neighbours.
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    return ParaformerTimestamps::align(pieces, alphas, audio);
}

} // namespace kelvane
