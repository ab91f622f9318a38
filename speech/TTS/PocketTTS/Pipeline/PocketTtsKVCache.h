#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include <optional>
#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// The key/value caches of the flow LM when they pass in and out of the models (the IO
// placements). Joined layout: one [2, 1, 512, 16, 64] tensor per layer (keys in slab 0,
// values in slab 1); split layout: keys and values as two [1, 512, 16, 64] tensors. Each
// position is a [1] tensor holding the next write position. After a model call the tensors
// are the model's own outputs, whatever their element type, fed back as they are. Copying a
// state shares its tensors; `cloneKVCacheState` makes independent ones.
struct KVCacheState {
    std::vector<tolvek::ml::MLMultiArray> caches;
    std::optional<std::vector<tolvek::ml::MLMultiArray>> vCaches; // split layout only
    std::vector<tolvek::ml::MLMultiArray> positions;
};

// What one flow LM step gives: the hidden state for the flow decoder and the end-of-speech
// logit.
struct FlowLMStepResult {
    tolvek::ml::MLMultiArray transformerOut;
    float eosLogit = 0;
};

KVCacheState emptyKVCacheState(int layers, bool splitKV);
// Throws PocketTTSError::processingFailed when the snapshot does not fit the model.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);

// Writes `tokenCount` rows of 1024 values from `flatConditioning` through the batched
// conditioning model, at most 256 rows per call ("conditioning" [1, 256, 1024] zero-padded,
// "valid_len" [1]).
void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state, const tolvek::ml::MLModel& model,
                    const PocketTtsLayerKeys& layerKeys);

// One generated frame through the flow LM step model. "bos_emb" is passed in the joined
// layout only.
FlowLMStepResult runFlowLMStep(const tolvek::ml::MLMultiArray& sequence, const tolvek::ml::MLMultiArray& bosEmb, KVCacheState& state,
                               const tolvek::ml::MLModel& model, const PocketTtsLayerKeys& layerKeys);

// Writes `rows` rows of 1024 values from `flat` into the cache: batched through
// `prefillModel` when `useFastPrefill` is set and its keys are given, else one row per
// "cond_step" call.
void runRows(const std::vector<float>& flat, int rows, KVCacheState& state, const tolvek::ml::MLModel& model,
             const PocketTtsLayerKeys& keys, const tolvek::ml::MLModel& prefillModel,
             const std::optional<PocketTtsLayerKeys>& prefillKeys, bool useFastPrefill);

// The cache holding the voice and then the text: from the voice's snapshot, or its prompt
// rows after `bosBeforeVoice`, then one row per text token; batched through `prefillModel`
// when `useFastPrefill` is set and its keys are given, else one row per "cond_step" call.
// A prompt shorter than its promptLength rows, or a `bosBeforeVoice` that is not 1024 values,
// is refused before any model call.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const tolvek::ml::MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const tolvek::ml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

} // namespace kelvane::PocketTtsSynthesizer
