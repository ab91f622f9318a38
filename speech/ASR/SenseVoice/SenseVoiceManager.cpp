/*
 * Turns a whole recording into text in one pass: samples become feature frames, the encoder scores
 * them in a padded bucket, and decode reduces the scores to ids and then to text. The file
 * overload only resamples and passes the samples on. The other overload holds the mutex from
 * preprocessing to decoding, while decode, collapse and removeTags change no member and take no
 * lock.
 */
#include "speech/ASR/SenseVoice/SenseVoiceManager.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "speech/ASR/Shared/FeatureFrames.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/PieceText.h"
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <optional>
#include <regex>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;

namespace {

const std::string senseVoiceFamily = "SenseVoice";

} // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

const AppLogger& SenseVoiceManager::logger() {
    static const AppLogger log("SenseVoiceManager");
    return log;
}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    return transcribe(converter.resampleAudioFile(audioURL.string()));
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) {
    // The file overload ends up here, so it must not hold this mutex itself: std::mutex is not
    // recursive.
    const std::lock_guard lock(mutex_);
    const MLMultiArray features = FeatureFrames::runPreprocessor(*models_.preprocessor, audio, SenseVoiceConfig::waveformScale,
                                                                 SenseVoiceConfig::featureDim, senseVoiceFamily);
    const Encoded encoded = runEncoder(features);
    return decode(encoded.logits, encoded.validFrames);
}

SenseVoiceManager::Encoded SenseVoiceManager::runEncoder(const MLMultiArray& features) {
    const std::int64_t frames = FeatureFrames::frameCount(features);
    // The result is text only, so a cut recording could not say it was cut: refuse it.
    FeatureFrames::requireWithinLimit(frames, SenseVoiceConfig::maxFrames, senseVoiceFamily);
    // Depends on the limit check above, because pickBucket answers 1800 even for counts that do
    // not fit. For example, 300 frames go into the 512 bucket, and "speech_lengths" still reports
    // 300.
    const int bucket = SenseVoiceConfig::pickBucket(static_cast<int>(frames));
    const auto result = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", MLFeatureValue(FeatureFrames::paddedFrames(features, frames, bucket, SenseVoiceConfig::featureDim))},
         {"speech_lengths", MLFeatureValue(FeatureFrames::scalarInt32(static_cast<std::int32_t>(frames)))},
         {"language", MLFeatureValue(FeatureFrames::scalarInt32(language_))},
         {"textnorm", MLFeatureValue(FeatureFrames::scalarInt32(textNorm_))}}));
    MLMultiArray logits = FeatureFrames::requiredOutput(*result, "ctc_logits", senseVoiceFamily, "encoder");
    // With 300 frames, 304 are meaningful and the 512 bucket can hold them, so 304 are demanded.
    // With 510 frames the sum is 514, more than the bucket, and 0 is passed in place of a length.
    const std::int64_t validFrames = frames + SenseVoiceConfig::numQueryTokens;
    // The output of a bucket holds the query frames too; only when the meaningful frames fit
    // in the bucket can a shorter output be told apart from a model that drops them.
    FeatureFrames::requireCovers(logits, {1, validFrames <= bucket ? validFrames : 0, 0}, "ctc_logits", senseVoiceFamily, "encoder");
    logger().debug("SenseVoice: " + std::to_string(frames) + " frames, bucket " + std::to_string(bucket));
    return {std::move(logits), validFrames};
}

std::vector<int> SenseVoiceManager::collapse(const std::vector<int>& frameIds) {
    std::vector<int> kept;
    std::optional<int> previous;
    for (const int id : frameIds) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        // Blanks are remembered too, so a blank between two equal ids keeps both: {0, 5, 5, 0, 5,
        // 7} gives {5, 5, 7}. The empty optional differs from every id, so a first id that is no
        // blank is kept.
        previous = id;
    }
    return kept;
}

std::string SenseVoiceManager::removeTags(const std::string& text) {
    // Excluding "|" inside the tag ends each match at its own closing bar: "<|a|>hi<|b|>" leaves
    // "hi" instead of losing everything between the outer brackets.
    static const std::regex tag(R"(<\|[^|]*\|>)");
    return std::regex_replace(text, tag, "");
}

std::string SenseVoiceManager::decode(const MLMultiArray& logits, std::int64_t validFrames) const {
    // decode is public and may be given logits that did not pass through runEncoder, so the shape
    // is checked before its second dimension is read.
    FeatureFrames::requireCovers(logits, {1, 0, 0}, "ctc_logits", senseVoiceFamily, "encoder");
    // validFrames counts the query frames and can exceed what the output holds, so it is cut to
    // the real length; a negative count becomes 0.
    const std::int64_t frames = std::clamp<std::int64_t>(validFrames, 0, logits.shape()[1]);
    const std::vector<int> ids = collapse(LogitsArgmax::argmaxPerFrame(logits, static_cast<int>(frames)));
    // Trimming comes last because removing a tag can expose a space: "<|a|> hi" becomes " hi",
    // then "hi".
    return trimSpacesAndTabs(removeTags(decodeCtcTokenIds(ids, *models_.vocabulary)));
}

} // namespace kelvane
