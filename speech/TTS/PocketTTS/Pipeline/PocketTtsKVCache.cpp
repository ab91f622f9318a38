/*
 * Builds and advances the per-layer key/value caches that let the flow LM continue from a voice
 * and a text. prefillKVCache starts from a snapshot or an empty state and feeds conditioning rows
 * through runRows, in batches or one by one; runFlowLMStep then extends the same state once per
 * call. Each model call receives all caches and positions as inputs, and extractCacheOutputs puts
 * the returned arrays in their place, so calls on one state must run in sequence. Whether keys and
 * values are separate tensors or one is set by the layer keys and must match the state.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsKVCache.h"

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsOutputReads.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace kelvane::PocketTtsSynthesizer {

using namespace tolvek::ml;

namespace {

using PocketTtsConstants::kvCacheMaxLen;
using PocketTtsConstants::rowWidth;
// The batch tensor has this fixed number of rows; runCondPrefill splits longer input.
constexpr std::int64_t kBatchRows = PocketTtsConstants::condPrefillMaxTokens;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

using Inputs = std::map<std::string, MLFeatureValue>;

// Positions and lengths travel as a one-element float32 tensor; whole numbers are exact in it up
// to 2^24.
MLMultiArray positionTensor(float value) {
    MLMultiArray position({1}, MLMultiArrayDataType::float32);
    static_cast<float*>(position.dataPointer())[0] = value;
    return position;
}

// The split layout has one rank-4 tensor each for keys and values. The joint layout puts both in
// one tensor, with keys at index 0 and values at index 1 of the leading axis.
MLMultiArray layerTensor(bool split) {
    return split ? MLMultiArray({1, kvCacheMaxLen, 16, 64}, MLMultiArrayDataType::float32)
                 : MLMultiArray({2, 1, kvCacheMaxLen, 16, 64}, MLMultiArrayDataType::float32);
}

std::string label(const std::string& stem, std::size_t i) { return stem + std::to_string(i); }

// Input names are fixed stems plus the layer index: "k_cache0", "v_cache0" and "position0" when
// split, "cache0" and "position0" otherwise. The state must hold at least `layers` entries, as the
// indexing is unchecked.
void addCacheInputs(Inputs& inputs, const KVCacheState& state, std::size_t layers) {
    for (std::size_t i = 0; i < layers; ++i) {
        if (state.vCaches) {
            inputs[label("k_cache", i)] = MLFeatureValue(state.caches[i]);
            inputs[label("v_cache", i)] = MLFeatureValue((*state.vCaches)[i]);
        } else {
            inputs[label("cache", i)] = MLFeatureValue(state.caches[i]);
        }
        inputs[label("position", i)] = MLFeatureValue(state.positions[i]);
    }
}

// `what` is the start of the error text, to which the missing output's name is appended.
MLMultiArray requiredArray(const MLFeatureProvider& result, const std::string& name, const std::string& what) {
    const auto value = result.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw PocketTTSError::processingFailed(what + name);
    return *array;
}

// The model's outputs become the next call's inputs. Layers are replaced one at a time, so a
// missing output in a later layer throws with earlier layers already advanced; such a state mixes
// two steps and must not be used again.
void extractCacheOutputs(const MLFeatureProvider& result, KVCacheState& state, const PocketTtsLayerKeys& keys,
                         const std::string& modelLabel) {
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        MLMultiArray cache = requiredArray(result, keys.cacheKeys[i], "Missing " + modelLabel + " cache output: ");
        MLMultiArray position = requiredArray(result, keys.positionKeys.at(i), "Missing " + modelLabel + " position output: ");
        state.caches.at(i) = std::move(cache);
        state.positions.at(i) = std::move(position);
        if (keys.vCacheKeys) {
            MLMultiArray values = requiredArray(result, keys.vCacheKeys->at(i), "Missing " + modelLabel + " v-cache output: ");
            // A split model must deliver its values output even if the state has no place for it;
            // the array is then dropped.
            if (state.vCaches) state.vCaches->at(i) = std::move(values);
        }
    }
}

// A copy with its own storage, laid out contiguously whatever the source's strides.
MLMultiArray deepCopy(const MLMultiArray& source) {
    MLMultiArray copy(source.shape(), source.dataType());
    if (source.isContiguous()) {
        std::memcpy(copy.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(source.count()) * elementSize(source.dataType()));
    } else {
        // Here i counts elements in logical order: storageOffset maps it to the strided source,
        // while the new copy uses i directly.
        for (std::int64_t i = 0; i < source.count(); ++i) copy.setValueAtOffset(i, source.valueAtOffset(source.storageOffset(i)));
    }
    return copy;
}

// Refuses rows the prefill would read past the end of.
void requireValues(std::size_t have, std::int64_t need, const std::string& what) {
    // More values than needed pass; callers then take only the first `need`.
    if (static_cast<std::int64_t>(have) < need)
        throw PocketTTSError::processingFailed(what + " has " + std::to_string(have) + " values, needs " + std::to_string(need));
}

// `row` must point at rowWidth readable floats. One call adds one conditioning row, and the
// updated caches and positions replace those in `state`.
void runCondStep(const float* row, KVCacheState& state, const MLModel& model, const PocketTtsLayerKeys& keys) {
    MLMultiArray token({1, 1, rowWidth}, MLMultiArrayDataType::float32);
    std::memcpy(token.dataPointer(), row, static_cast<std::size_t>(rowWidth) * sizeof(float));
    Inputs inputs;
    inputs["conditioning"] = MLFeatureValue(token);
    addCacheInputs(inputs, state, keys.cacheKeys.size());
    const auto result = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    extractCacheOutputs(*result, state, keys, "cond_step");
}

} // namespace

void runRows(const std::vector<float>& flat, int rows, KVCacheState& state, const MLModel& model, const PocketTtsLayerKeys& keys,
             const MLModel& prefillModel, const std::optional<PocketTtsLayerKeys>& prefillKeys, bool useFastPrefill) {
    // A voice held as a snapshot yields no voice rows, so zero rows is a normal case and leaves
    // the state as it is.
    if (rows < 1) return;
    // The batched path needs both the flag and its own output keys; otherwise each row costs one
    // model call. With 1024 values per row, row 2 starts at float 2048 of `flat`.
    if (useFastPrefill && prefillKeys) {
        runCondPrefill(flat, rows, state, prefillModel, *prefillKeys);
        return;
    }
    for (int r = 0; r < rows; ++r) runCondStep(flat.data() + static_cast<std::size_t>(r) * rowWidth, state, model, keys);
}

// Every layer starts at position 0, so the first conditioning row fed in becomes the start of the
// sequence.
KVCacheState emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(layerTensor(splitKV));
        if (splitKV) state.vCaches->push_back(layerTensor(true));
        state.positions.push_back(positionTensor(0));
    }
    return state;
}

// Copies a voice file's cache, packed to its own length L, into tensors sized for the model's full
// capacity. All sizes are checked before the copy that relies on them.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    if (static_cast<int>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > kvCacheMaxLen || seqLen < 0)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity " +
                                               std::to_string(kvCacheMaxLen));
    // rowWidth is also the size of one cached position, 16 x 64 = 1024 floats. With L = 125, half
    // is 128000 floats, and a layer must hold 256000.
    const std::size_t half = static_cast<std::size_t>(seqLen * rowWidth);
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        if (layer.cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(2 * half));
        MLMultiArray keys = layerTensor(splitKV);
        float* keyData = static_cast<float*>(keys.dataPointer());
        // Positions come before the 16 x 64 block in row-major order, so the L stored positions
        // are one unbroken run at the front of the larger tensor.
        std::memcpy(keyData, layer.cache.data(), half * sizeof(float));
        if (splitKV) {
            MLMultiArray values = layerTensor(true);
            std::memcpy(values.dataPointer(), layer.cache.data() + half, half * sizeof(float));
            state.vCaches->push_back(values);
        } else {
            // In the joint tensor the values start after the full key capacity, not after the L
            // stored positions. Using `half` as the destination offset would place them among the
            // keys.
            std::memcpy(keyData + kvCacheMaxLen * rowWidth, layer.cache.data() + half, half * sizeof(float));
        }
        state.caches.push_back(keys);
        // The write position comes from the file's own offset for this layer, not from L.
        state.positions.push_back(positionTensor(static_cast<float>(layer.offset)));
    }
    return state;
}

// Gives each tensor its own storage, so one prefilled state can serve several generations without
// one changing the other's caches.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const auto& cache : state.caches) copy.caches.push_back(deepCopy(cache));
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& values : *state.vCaches) copy.vCaches->push_back(deepCopy(values));
    }
    for (const auto& position : state.positions) copy.positions.push_back(deepCopy(position));
    return copy;
}

// With B = kBatchRows and tokenCount = 2B + 3, three calls carry B, B and 3 rows. Each batch sees
// the caches left by the one before, so the order cannot change.
void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state, const MLModel& model,
                    const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    const auto flatCount = static_cast<std::int64_t>(flatConditioning.size());
    for (std::int64_t offset = 0; offset < tokenCount;) {
        const std::int64_t n = std::min<std::int64_t>(tokenCount - offset, kBatchRows);
        MLMultiArray conditioning({1, kBatchRows, rowWidth}, MLMultiArrayDataType::float32);
        // Limits the copy to what the vector holds from this offset on, so a short vector is never
        // read past its end; the lower bound of 0 covers an offset beyond it.
        const std::int64_t copied = std::max<std::int64_t>(0, std::min(flatCount - offset * rowWidth, n * rowWidth));
        if (copied > 0)
            std::memcpy(conditioning.dataPointer(), flatConditioning.data() + offset * rowWidth,
                        static_cast<std::size_t>(copied) * sizeof(float));
        Inputs inputs;
        inputs["conditioning"] = MLFeatureValue(conditioning);
        // The conditioning tensor keeps its full row count even for the last, partial batch, so
        // valid_len has to state how many rows belong to it.
        inputs["valid_len"] = MLFeatureValue(positionTensor(static_cast<float>(n)));
        addCacheInputs(inputs, state, layerKeys.cacheKeys.size());
        const auto result = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(*result, state, layerKeys, "cond_prefill");
        offset += n;
    }
}

// Runs one step and returns the hidden output with the end-of-speech logit. Both are read before
// extractCacheOutputs, so if either is missing or too short the call throws with the state
// unchanged.
FlowLMStepResult runFlowLMStep(const MLMultiArray& sequence, const MLMultiArray& bosEmb, KVCacheState& state, const MLModel& model,
                               const PocketTtsLayerKeys& layerKeys) {
    // These two keys are optional in PocketTtsLayerKeys, so a key set without them is refused
    // before the model runs.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    Inputs inputs;
    inputs["sequence"] = MLFeatureValue(sequence);
    // The start embedding is passed only to models with a joint cache; for a split-cache model the
    // bosEmb argument goes unused.
    if (!layerKeys.vCacheKeys) inputs["bos_emb"] = MLFeatureValue(bosEmb);
    addCacheInputs(inputs, state, layerKeys.cacheKeys.size());
    const auto result = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    const auto transformer = result->featureValue(*layerKeys.transformerOut);
    const auto transformerArray = transformer ? transformer->multiArrayValue() : std::nullopt;
    if (!transformerArray) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = result->featureValue(*layerKeys.eosLogit);
    const auto eosArray = eos ? eos->multiArrayValue() : std::nullopt;
    if (!eosArray) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const float logit = readOutputFloats(*eosArray, 1, "flowlm_step EOS logit").front();
    extractCacheOutputs(*result, state, layerKeys, "flowlm_step");
    return {*transformerArray, logit};
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const MLModel& model,
                            const PocketTtsLayerKeys& layerKeys, const MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    // Also guarantees that positions.front() below has an element to read.
    if (layers == 0) throw PocketTTSError::processingFailed("cond_step layer keys name no cache outputs");
    const bool splitKV = layerKeys.vCacheKeys.has_value();

    // Every row is checked before the first model call, so a bad voice or text changes nothing.
    std::vector<float> voiceRows;
    // A snapshot wins over prompt rows. With neither, the cache starts empty and takes only the
    // text.
    if (!voiceData.cacheSnapshot && voiceData.promptLength >= 1) {
        if (!bosBeforeVoice)
            throw PocketTTSError::processingFailed(
                "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
                "constants_bin/bos_before_voice.bin (the language pack update that added this file).");
        if (static_cast<std::int64_t>(bosBeforeVoice->size()) != rowWidth)
            throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                                                   " floats, expected " + std::to_string(rowWidth));
        const std::int64_t promptValues = static_cast<std::int64_t>(voiceData.promptLength) * rowWidth;
        requireValues(voiceData.audioPrompt.size(), promptValues, "voice prompt");
        voiceRows.reserve(static_cast<std::size_t>(promptValues + rowWidth));
        // The bos row goes directly before the prompt, so a prompt of 125 rows becomes 126 rows,
        // or 129024 floats.
        voiceRows.insert(voiceRows.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
        voiceRows.insert(voiceRows.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + promptValues);
    }
    std::vector<float> textRows;
    textRows.reserve(textEmbeddings.size() * static_cast<std::size_t>(rowWidth));
    for (std::size_t r = 0; r < textEmbeddings.size(); ++r) {
        requireValues(textEmbeddings[r].size(), rowWidth, "text embedding row " + std::to_string(r));
        // Only the first rowWidth values of a row are taken, which keeps the flat buffer aligned
        // to whole rows for runRows.
        textRows.insert(textRows.end(), textEmbeddings[r].begin(), textEmbeddings[r].begin() + rowWidth);
    }

    KVCacheState state = voiceData.cacheSnapshot ? kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV)
                                                 : emptyKVCacheState(layers, splitKV);
    // Voice rows must go in before text rows, because the order of calls sets their positions in
    // the cache. After a snapshot this call does nothing, and the text continues from the stored
    // positions.
    runRows(voiceRows, static_cast<int>(voiceRows.size() / rowWidth), state, model, layerKeys, prefillModel, prefillLayerKeys,
            useFastPrefill);
    runRows(textRows, static_cast<int>(textEmbeddings.size()), state, model, layerKeys, prefillModel, prefillLayerKeys,
            useFastPrefill);
    // The position is the model's own output: only a finite value in range converts.
    const double position = state.positions.front()[0];
    // NaN fails both comparisons and is logged as 0, like values out of range. Only the log uses
    // this number; the state keeps the model's own position.
    const long long written = position > -9e18 && position < 9e18 ? static_cast<long long>(position) : 0;
    logger().info("KV cache prefilled to position " + std::to_string(written));
    return state;
}

} // namespace kelvane::PocketTtsSynthesizer
