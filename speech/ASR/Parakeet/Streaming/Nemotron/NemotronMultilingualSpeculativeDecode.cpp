/*
 * Decodes a chunk by betting on runs of blank frames: one prediction-network output is joined with
 * a window of up to K projected frames in a single batched call, and the rows are scanned in order
 * for the first non-blank token. Without one, the whole window is passed over. Otherwise the token
 * is recorded, drainFrame takes what else its frame holds, and the next window starts on the frame
 * after. Rows behind the hit are discarded, because their scores rest on a state the new token has
 * replaced.
 */
#include "platform/ml/Float16.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLPredictionOptions;

namespace {

// The best token of row r of batched "logits" [1, K, 1, V]. Unit-stride float32 rows take
// the first largest score; every other row starts from the lowest finite score at the blank,
// so a row of NaN (or of nothing) gives the blank.
int bestTokenOfRow(const MLMultiArray& logits, std::int64_t row, int blank, std::vector<float>& scratch) {
    const std::int64_t scores = logits.shape()[3];
    // Strides count elements, not bytes. In a contiguous [1, 4, 1, 100] array row 2 starts at
    // element 200 and the step is 1.
    const std::int64_t rowOffset = row * logits.strides()[1], step = logits.strides()[3];
    const float lowest = std::numeric_limits<float>::lowest();
    switch (logits.dataType()) {
    case MLMultiArrayDataType::float32: {
        const float* values = static_cast<const float*>(logits.dataPointer()) + rowOffset;
        if (step == 1) return LogitsArgmax::argmax(values, scores);
        return LogitsArgmax::argmax(values, scores, step, lowest, blank);
    }
    case MLMultiArrayDataType::float16: {
        const auto* values = static_cast<const std::uint16_t*>(logits.dataPointer()) + rowOffset;
        // Half floats are widened into a packed row, so the argmax runs with stride 1 whatever the
        // source step. The caller owns scratch, which lets its storage serve one row after
        // another.
        scratch.resize(static_cast<std::size_t>(scores));
        for (std::int64_t v = 0; v < scores; ++v) scratch[static_cast<std::size_t>(v)] = tolvek::ml::halfToFloat(values[v * step]);
        return LogitsArgmax::argmax(scratch.data(), scores, 1, lowest, blank);
    }
    default: {
        scratch.resize(static_cast<std::size_t>(scores));
        for (std::int64_t v = 0; v < scores; ++v)
            scratch[static_cast<std::size_t>(v)] = static_cast<float>(logits.valueAtOffset(rowOffset + v * step));
        // The scores are already packed here, so this test on the source step does not concern
        // layout: it selects which rule for ties and NaN applies.
        if (step == 1) return LogitsArgmax::argmax(scratch.data(), scores);
        return LogitsArgmax::argmax(scratch.data(), scores, 1, lowest, blank);
    }
    }
}

} // namespace

// A pass moves t forward by at least one frame, which ends the loop. With K = 8, 20 frames and
// tokens on frame 10 alone, the windows cover frames 0 to 7, then 8 to 15 with a hit in row 2,
// then 11 to 18, then 19.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(const MLMultiArray& encoded, const MLMultiArray& encoderProj,
                                                                          std::int64_t numEncoderFrames, const MLModel& decoder,
                                                                          const MLModel& jointBatched, MLMultiArray& currentH,
                                                                          MLMultiArray& currentC, std::int32_t& currentToken,
                                                                          std::vector<int>& newTokens,
                                                                          const NemotronMultilingualTokenizer& tokenizer) {
    const std::int64_t K = jointNoEncProjBatchedK_;
    // A window of zero frames would leave t where it is and the loop below would not end.
    if (K < 1) throw ASRError::processingFailed("joint_noencproj_batched window of " + std::to_string(K) + " frames");
    const int blank = static_cast<int>(config_.blankIdx);
    // The window array outlives the call and is rebuilt only when K differs from its second
    // dimension.
    if (!encProjBatchReusable_ || encProjBatchReusable_.shape()[1] != K)
        encProjBatchReusable_ = MLMultiArray({1, K, projectedWidth}, MLMultiArrayDataType::float32);
    MLMultiArray& window = encProjBatchReusable_;

    // A projection of another width, or with fewer frames than the chunk, would be read past
    // its end.
    const std::int64_t width = dimensionOf(encoderProj, 2, "encoder_proj");
    if (width != projectedWidth)
        throw ASRError::processingFailed("encoder_proj width " + std::to_string(width) + ", expected " +
                                         std::to_string(projectedWidth));
    const std::int64_t frames = numEncoderFrames;
    // An empty chunk leaves token, state and counters untouched.
    if (frames < 1) return;
    if (encoderProj.shape()[1] < frames)
        throw ASRError::processingFailed("encoder_proj holds " + std::to_string(encoderProj.shape()[1]) + " frames, expected " +
                                         std::to_string(frames));
    // The projection is read by its own strides, while the window is written as contiguous rows of
    // projectedWidth floats.
    const std::int64_t frameStride = encoderProj.strides()[1], featureStride = encoderProj.strides()[2];
    auto* rows = static_cast<float*>(window.dataPointer());
    std::vector<float> scratch;

    std::int64_t t = 0;
    while (t < frames) {
        const std::int64_t valid = std::min(K, frames - t);

        // One prediction-network output serves every frame of the window while only blanks
        // come.
        const auto decoded = decoder.prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                                                    {"token", MLFeatureValue(tokenInput(currentToken, true))},
                                                    {"token_length", MLFeatureValue(tokenLengthInput(true))},
                                                    {"h_in", MLFeatureValue(currentH)},
                                                    {"c_in", MLFeatureValue(currentC)},
                                                }),
                                                decoderPredictionOptions_ ? *decoderPredictionOptions_ : MLPredictionOptions{});
        auto decoderOut = outputArray(*decoded, "decoder_out"), hOut = outputArray(*decoded, "h_out"),
             cOut = outputArray(*decoded, "c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Speculative decoder failed");
        const MLMultiArray decoderStep = sliceDecoderOutput(*decoderOut);

        // Row r holds frame t + r, which is how a hit row is turned back into a frame number
        // below.
        for (std::int64_t r = 0; r < valid; ++r)
            copyToFloats(encoderProj, (t + r) * frameStride, featureStride, rows + r * projectedWidth, 1, projectedWidth);
        // The batched joint takes K rows even when fewer frames are left. With K = 8 and 3 frames
        // remaining, rows 3 to 7 are zeroed; otherwise they would still hold frames of an earlier
        // window.
        std::fill(rows + valid * projectedWidth, rows + K * projectedWidth, 0.0f);

        const auto scored = jointBatched.prediction(
            MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{{"encoder_proj", MLFeatureValue(window)},
                                                                              {"decoder", MLFeatureValue(decoderStep)}}),
            jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : MLPredictionOptions{});
        const auto logits = outputArray(*scored, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        // Rows are read at [0, r, 0, v]: anything smaller than the window would be read past.
        const auto& shape = logits->shape();
        // The row count is compared with valid rather than K, since the scores of padded rows are
        // not read.
        if (shape.size() != 4 || shape[0] < 1 || shape[1] < valid || shape[2] < 1)
            throw ASRError::processingFailed("joint_noencproj_batched logits " + tolvek::ml::shapeText(shape) + " for " +
                                             std::to_string(valid) + " frames");

        std::int64_t hitRow = -1;
        int hitToken = blank;
        for (std::int64_t r = 0; r < valid && hitRow < 0; ++r) {
            const int token = bestTokenOfRow(*logits, r, blank, scratch);
            if (token != blank) hitRow = r, hitToken = token;
        }
        // A scored window adds one to the total and one to exactly one of the other two counters.
        specWindowsTotal_ += 1;
        if (hitRow < 0) {
            specWindowsAllBlank_ += 1;
            // Token and state are kept as they were, and the decoder's new state is dropped, just
            // as after a blank in the per-frame loop.
            t += valid;
            continue;
        }
        specWindowsHitNonBlank_ += 1;
        const std::int64_t f = t + hitRow;
        // The rows ahead of the hit were blank and changed nothing, so the state from the window's
        // start is also the right one for frame f. This must come before the drain, which
        // continues from the token and state set here.
        recordToken(hitToken, f, std::move(*hOut), std::move(*cOut), currentH, currentC, currentToken, newTokens, tokenizer);
        drainFrame(f, encoded, encoderProj, decoder, currentH, currentC, currentToken, newTokens, tokenizer);
        t = f + 1;
    }
}

} // namespace kelvane
