#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

class StyleTTS2ModelStore;

// One sequence of token ids and one reference mel into mono float samples at 24 kHz,
// through eight models in a fixed order:
//
//   text_encoder: "tokens" int32 [1, N], "input_lengths" int32 [1], "text_mask" float32
//                 [1, N] (zeros) -> t_en [C_t, N]
//   bert (57 / 64 / 128 / 256 tokens): "tokens", "attention_mask" int32 [1, T] -> by sorted
//                 name: bert_dur [T, C_bd], d_en [1, C_b, T] (first N columns kept)
//   ref_encoder: "mel" float32 [1, 1, 80, frames] -> ref_s [256]
//   fused_diffusion_sampler: "noise_init" [1, 1, 256], "noises_aux" [4, 1, 1, 256],
//                 "embedding" [1, T, C_bd], "features" [1, 256] -> s_pred [256]
//   duration_predictor: "d_en" [1, C_b, N], "s" [1, 128], "text_mask" [1, N] -> by sorted
//                 name: d [N, C_d], duration logits [1, N, K]
//   fused_f0n_har_source: "en" [1, C_d, F], "s" [1, 128] -> by sorted name: f0, n, har
//   decoder_pre: "asr" [1, C_t, F], "f0_pred" [1, |f0|], "n_pred" [1, |n|], "ref" [1, 128]
//                 -> x_pre [512 x 2F]
//   decoder_upsample: "x_pre" [1, 512, 2F], "ref" [1, 128], "har_source" [1, 1, |har|]
//                 -> waveform, of which the last 50 samples are dropped
//
// Multi-output models are bound by position in ascending output name; single-output models
// give their first name. Every output is read through its strides, whatever its element
// type. Holds no state between calls; calls may run concurrently.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // Throws StyleTTS2Error: input that breaks the model contract (no token ids, a mel
    // other than 80 x referenceMelFrames values, duration logits for another token count,
    // a decoder input other than 512 x 2F values, frame totals beyond the frame-array cap)
    // is refused before it is read; model absence, bucket and prediction failures as
    // their cases say.
    std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  std::int64_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed);

    // The model's output names in ascending order.
    static std::vector<std::string> orderedOutputs(const tolvek::ml::MLModel& model);

    const AppLogger& logger() const { return logger_; }
    const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

private:
    using Outputs = std::vector<tolvek::ml::MLMultiArray>;

    std::vector<float> runTextEncoder(const std::vector<std::int32_t>& tokenIds, std::int64_t realN);
    std::pair<std::vector<float>, std::vector<float>> runBert(const std::vector<std::int32_t>& tokenIds, std::int64_t realN,
                                                              std::int64_t paddedT, std::int64_t& dEnChannels);
    std::vector<float> runRefEncoder(const std::vector<float>& mel, std::int64_t frames);
    std::vector<float> runFusedSampler(const std::vector<float>& bertDur, std::int64_t bertDurChannels, std::int64_t paddedT,
                                       const std::vector<float>& refS, std::uint64_t noiseSeed, std::int64_t tokenCount);
    std::pair<std::vector<float>, tolvek::ml::MLMultiArray> runDurationPredictor(const std::vector<float>& dEn,
                                                                                 std::int64_t dEnChannels, std::int64_t realN,
                                                                                 const std::vector<float>& s);
    Outputs runFusedF0nHarSource(const std::vector<float>& en, std::int64_t enChannels, std::int64_t totalFrames,
                                 const std::vector<float>& s);
    std::vector<float> runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels, std::int64_t totalFrames,
                                     const std::vector<float>& f0Pred, const std::vector<float>& nPred, const std::vector<float>& ref);
    std::vector<float> runDecoderUpsample(const std::vector<float>& xPre, std::int64_t xPreChannels, std::int64_t xPreFrames,
                                          const std::vector<float>& ref, const std::vector<float>& harSource);

    std::shared_ptr<tolvek::ml::MLFeatureProvider> predict(const tolvek::ml::MLModel& model,
                                                           const tolvek::ml::MLFeatureProvider& provider,
                                                           const std::string& stage) const;
    static tolvek::ml::MLMultiArray singleOutput(const tolvek::ml::MLModel& model, const tolvek::ml::MLFeatureProvider& outputs,
                                                 const std::string& stage);
    static Outputs multiOutputs(const tolvek::ml::MLModel& model, const tolvek::ml::MLFeatureProvider& outputs,
                                const std::string& stage, std::size_t expected);

    const AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

} // namespace kelvane
