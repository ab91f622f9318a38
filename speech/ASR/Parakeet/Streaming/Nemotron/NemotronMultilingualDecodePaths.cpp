/*
 * Turns encoder frames into tokens with a greedy transducer loop: a step feeds the last token and
 * the recurrent state to the prediction network, joins the result with one encoder frame and takes
 * the best-scoring token. A blank ends the frame and leaves token and state as they were; another
 * token goes through recordToken, which stores it and makes it the next step's input. One entry
 * point walks a whole chunk this way, the other finishes a single frame whose first token was
 * already found. Both share decodeStep, which picks among the loaded model forms. Token, state and
 * token list belong to the caller and are updated by reference.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLPredictionOptions;

// One step's outcome. The state is worth keeping only when the token is not the blank, so callers
// test the token first and then move the arrays out.
struct StreamingNemotronMultilingualAsrManager::StepResult {
    int token = 0;
    MLMultiArray hOut;
    MLMultiArray cOut;
};

namespace {

const std::string noDecodePath = "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

// What a step reports when an output is missing: the per-frame loop's messages and the
// drain's own.
struct StepMessages {
    const char* noEncProj;
    const char* argmax;
    const char* fused;
    const char* decoder;
    const char* joint;
};
constexpr StepMessages frameMessages{"B3+B1 fused decoder_joint_noencproj failed", "Triple-fused decoder_joint_argmax failed",
                                     "Fused decoder_joint failed", "Decoder failed", "Joint failed"};
constexpr StepMessages drainMessages{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed",
                                     "Drain joint failed"};

// Absent options become default-constructed ones, so callers can pass a model's optional options
// straight through.
std::shared_ptr<tolvek::ml::MLFeatureProvider> predict(const MLModel& model, std::map<std::string, MLFeatureValue> inputs,
                                                       const std::optional<MLPredictionOptions>& options) {
    return model.prediction(MLDictionaryFeatureProvider(std::move(inputs)), options ? *options : MLPredictionOptions{});
}

// Element 0 of "token_id" as a 32-bit integer (saturating; NaN is 0).
int tokenIdOf(const MLMultiArray& tokenId) {
    if (tokenId.count() < 1) return 0;
    const double value = tokenId.valueAtOffset(tokenId.storageOffset(0));
    if (std::isnan(value)) return 0;
    // Casting a double that does not fit an int is undefined, so both ends are clamped before the
    // cast: 3e9 gives 2147483647, while 41.9 is truncated to 41.
    if (value <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (value >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<int>(value);
}

} // namespace

// Writes the token into element 0 of the preallocated buffer when reuse is asked for and the
// buffer exists, and otherwise builds a new [1, 1] array. Reusing calls overwrite the same buffer,
// so a step has to run its prediction before the next token is set.
MLMultiArray StreamingNemotronMultilingualAsrManager::tokenInput(std::int32_t token, bool reuse) {
    if (reuse && tokenInputBuf_) {
        static_cast<std::int32_t*>(tokenInputBuf_.dataPointer())[0] = token;
        return tokenInputBuf_;
    }
    return int32Array({1, 1}, token);
}

// A step feeds one token, so the length is the constant 1. The buffer is not written here and must
// already hold that value.
MLMultiArray StreamingNemotronMultilingualAsrManager::tokenLengthInput(bool reuse) const {
    if (reuse && tokenLenBuf_) return tokenLenBuf_;
    return int32Array({1}, 1);
}

// Tries the model forms in a fixed order: fused on a projected frame, fused with a token id as
// output, fused with logits, then separate decoder and joint. The chosen form either returns or
// throws, so a failure does not fall through to the next one. The token and state passed in are
// left for the caller to replace.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::decodeStep(
    std::int32_t token, const MLMultiArray& h, const MLMultiArray& c, const MLMultiArray& encoderStep,
    const MLMultiArray& projectedStep, bool reuseTokenBuffers, StepRole role, const MLModel* drainDecoder) {
    const StepMessages& messages = role == StepRole::frame ? frameMessages : drainMessages;
    // The prediction network's inputs, plus the frame's input of a fused model.
    const auto recurrent = [&](const char* frameInput = nullptr, const MLMultiArray* frame = nullptr) {
        std::map<std::string, MLFeatureValue> inputs{{"token", MLFeatureValue(tokenInput(token, reuseTokenBuffers))},
                                                     {"token_length", MLFeatureValue(tokenLengthInput(reuseTokenBuffers))},
                                                     {"h_in", MLFeatureValue(h)},
                                                     {"c_in", MLFeatureValue(c)}};
        // Without arguments the lambda gives the four inputs of the bare decoder; a fused model
        // needs its encoder frame as a fifth.
        if (frameInput) inputs.emplace(frameInput, MLFeatureValue(*frame));
        return inputs;
    };
    // A fused model's token output and state, or its message.
    const auto fusedResult = [](const tolvek::ml::MLFeatureProvider& output, const char* tokenName, bool argmax, const char* message) {
        auto tokenOut = outputArray(output, tokenName), hOut = outputArray(output, "h_out"), cOut = outputArray(output, "c_out");
        // All three outputs are tested before one is dereferenced, so a partial result throws
        // instead of yielding a token without its state.
        if (!tokenOut || !hOut || !cOut) throw ASRError::processingFailed(message);
        // A model with a built-in argmax gives an id to read out; the others give scores, and the
        // index of the largest is the token.
        return StepResult{argmax ? tokenIdOf(*tokenOut) : findMaxIndex(*tokenOut), std::move(*hOut), std::move(*cOut)};
    };

    // An empty projectedStep means there is no projection for this frame, and the loaded model is
    // then passed over for a form that takes the plain encoder frame.
    if (decoderJointNoEncProj_ && projectedStep) {
        const auto output =
            predict(*decoderJointNoEncProj_, recurrent("encoder_proj", &projectedStep), decoderJointNoEncProjPredictionOptions_);
        return fusedResult(*output, "logits", false, messages.noEncProj);
    }
    if (decoderJointArgmax_) {
        const auto output = predict(*decoderJointArgmax_, recurrent("encoder", &encoderStep), decoderJointArgmaxPredictionOptions_);
        return fusedResult(*output, "token_id", true, messages.argmax);
    }
    if (decoderJoint_) {
        const auto output = predict(*decoderJoint_, recurrent("encoder", &encoderStep), decoderJointPredictionOptions_);
        return fusedResult(*output, "logits", false, messages.fused);
    }

    // The bare pair. The drain runs its caller's prediction network with fresh options.
    const MLModel* decoder = role == StepRole::frame ? decoder_.get() : drainDecoder;
    // In a drain the prediction network is the caller's, so a null drainDecoder ends here as well,
    // as does a missing joint in either role.
    if (!decoder || !joint_) throw ASRError::processingFailed(noDecodePath);
    const std::optional<MLPredictionOptions> none;
    const bool slotOptions = role == StepRole::frame;
    const auto decoded = predict(*decoder, recurrent(), slotOptions ? decoderPredictionOptions_ : none);
    auto decoderOut = outputArray(*decoded, "decoder_out"), hOut = outputArray(*decoded, "h_out"),
         cOut = outputArray(*decoded, "c_out");
    if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed(messages.decoder);
    const auto joint =
        predict(*joint_, {{"encoder", MLFeatureValue(encoderStep)}, {"decoder", MLFeatureValue(sliceDecoderOutput(*decoderOut))}},
                slotOptions ? jointPredictionOptions_ : none);
    const auto logits = outputArray(*joint, "logits");
    if (!logits) throw ASRError::processingFailed(messages.joint);
    // The state comes from the decoder and the token from the joint, which is why hOut and cOut
    // are held across the second prediction.
    return {findMaxIndex(*logits), std::move(*hOut), std::move(*cOut)};
}

// Refills the preallocated step buffer, or extracts frame t into a new array when there is none.
// As the buffer serves one frame after another, finish the steps of frame t before asking for the
// next.
MLMultiArray StreamingNemotronMultilingualAsrManager::encoderStepAt(const MLMultiArray& encoded, std::int64_t t) {
    if (!encoderStepBuf_) return extractEncoderStep(encoded, t);
    fillEncoderStep(encoderStepBuf_, encoded, t);
    return encoderStepBuf_;
}

// Works like encoderStepAt but on a buffer of its own, so the plain and the projected form of a
// frame can be held side by side.
MLMultiArray StreamingNemotronMultilingualAsrManager::projectedStepAt(const MLMultiArray& encoderProj, std::int64_t t) {
    if (!encoderProjStepBuf_) return extractEncoderProjStep(encoderProj, t);
    fillEncoderProjStep(encoderProjStepBuf_, encoderProj, t);
    return encoderProjStepBuf_;
}

// Makes a non-blank token take effect; callers filter out blanks first. The state passed in came
// from feeding the previous token, so it is the state just ahead of this one, and the next step
// feeds the two together. Updating one without the other would break the recurrence.
void StreamingNemotronMultilingualAsrManager::recordToken(int token, std::int64_t frameInChunk, MLMultiArray hOut, MLMultiArray cOut,
                                                          MLMultiArray& currentH, MLMultiArray& currentC, std::int32_t& currentToken,
                                                          std::vector<int>& newTokens,
                                                          const NemotronMultilingualTokenizer& tokenizer) {
    newTokens.push_back(token);
    accumulatedTokenIds_.push_back(token);
    appendTokenTiming(token, frameInChunk, tokenizer);
    currentToken = static_cast<std::int32_t>(token);
    currentH = std::move(hOut);
    currentC = std::move(cOut);
    // The first tag of the stream names its language; later ones change nothing.
    if (!firstDetectedLanguage_ && config_.langTagTokenIds.count(token))
        if (const auto piece = tokenizerPiece(token, tokenizer))
            firstDetectedLanguage_ = NemotronMultilingualTokenizer::languageOfTag(*piece);
}

// Visits the frames in order and takes up to maxSymbolsPerFrame tokens from each. If a frame
// yields 5, 9 and then the blank, three steps run and both tokens are recorded with the same t.
// The final token and state stay in the reference parameters; with zero frames nothing changes.
void StreamingNemotronMultilingualAsrManager::runPerFrameDecode(const MLMultiArray& encoded, const MLMultiArray& encoderProj,
                                                                std::int64_t numEncoderFrames, MLMultiArray& currentH,
                                                                MLMultiArray& currentC, std::int32_t& currentToken,
                                                                std::vector<int>& newTokens,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    const int blank = static_cast<int>(config_.blankIdx);
    for (std::int64_t t = 0; t < numEncoderFrames; ++t) {
        const MLMultiArray encoderStep = encoderStepAt(encoded, t);
        // Needs both the projection and the model that takes it; otherwise the empty array steers
        // decodeStep to another form.
        const MLMultiArray projectedStep = encoderProj && decoderJointNoEncProj_ ? projectedStepAt(encoderProj, t) : MLMultiArray();
        // The variable's presence counts, not its value.
        const bool reuseTokenBuffers = std::getenv("KELVANE_DISABLE_TOKEN_PREALLOC") == nullptr;
        for (int symbols = 0; symbols < maxSymbolsPerFrame; ++symbols) {
            StepResult step =
                decodeStep(currentToken, currentH, currentC, encoderStep, projectedStep, reuseTokenBuffers, StepRole::frame, nullptr);
            // The step's new state is dropped with the blank, so the next frame starts from the
            // same token and state as this step did.
            if (step.token == blank) break;
            recordToken(step.token, t, std::move(step.hOut), std::move(step.cOut), currentH, currentC, currentToken, newTokens,
                        tokenizer);
        }
    }
}

// Continues on frame f after its first token has been recorded, so currentToken and the state must
// already reflect that token. Stops at the first blank or at the cap, which counts that first
// token too.
void StreamingNemotronMultilingualAsrManager::drainFrame(std::int64_t f, const MLMultiArray& encoded, const MLMultiArray& encoderProj,
                                                         const MLModel& decoder, MLMultiArray& currentH, MLMultiArray& currentC,
                                                         std::int32_t& currentToken, std::vector<int>& newTokens,
                                                         const NemotronMultilingualTokenizer& tokenizer) {
    const int blank = static_cast<int>(config_.blankIdx);
    const MLMultiArray encoderStep = encoderStepAt(encoded, f);
    // encoderProj is not tested for being empty here, so the caller must supply it whenever this
    // model is loaded.
    const MLMultiArray projectedStep = decoderJointNoEncProj_ ? projectedStepAt(encoderProj, f) : MLMultiArray();
    // The window found the frame's first token: at most nine more.
    for (int drained = 0; drained < maxSymbolsPerFrame - 1; ++drained) {
        StepResult step = decodeStep(currentToken, currentH, currentC, encoderStep, projectedStep, true, StepRole::drain, &decoder);
        if (step.token == blank) return;
        recordToken(step.token, f, std::move(step.hOut), std::move(step.cOut), currentH, currentC, currentToken, newTokens, tokenizer);
    }
}

} // namespace kelvane
