/*
 * Runs one synthesis from text to samples. The prompt goes through the prefill model once; its key
 * and value caches are copied into the decode model's state, and its last logits give the first
 * token. From then on sampleTopK draws a token, the decode model runs it at the next position and
 * returns the logits for the following draw, until the end token, the codec limit or the end of
 * the context stops the loop. The speech tokens become codes, and the codec turns those into
 * audio. Logits buffer, sampler slots and input arrays are reused between steps.
 */
#include "speech/TTS/NeuTts/NeuTtsSynthesizer.h"
#include "speech/Shared/Elapsed.h"

#include "platform/ml/Float16.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvane {

namespace ml = tolvek::ml;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

const AppLogger& synthesizerLogger() {
    static const AppLogger logger("NeuTtsSynthesizer");
    return logger;
}

std::string typeName(MLMultiArrayDataType type) { return ml::dataTypeName(type); }

// Reads `count` elements of a float16 or float32 array starting at row-major index
// `start`, through the strides, as 32-bit floats. Allocates nothing for arrays of up to 16
// dimensions.
void gatherFloats(const MLMultiArray& array, std::int64_t start, std::int64_t count, float* out) {
    // The type must already be checked: anything other than float32 is read as float16 below. The
    // range from start to start + count must lie inside the array, as nothing here tests it.
    const auto type = array.dataType();
    const auto* base = static_cast<const unsigned char*>(array.dataPointer());
    if (array.isContiguous()) {
        if (type == MLMultiArrayDataType::float32) {
            std::memcpy(out, reinterpret_cast<const float*>(base) + start, static_cast<std::size_t>(count) * sizeof(float));
        } else {
            ml::halvesToFloats(reinterpret_cast<const std::uint16_t*>(base) + start, out, static_cast<std::size_t>(count));
        }
        return;
    }
    auto read = [&](std::int64_t offset) {
        if (type == MLMultiArrayDataType::float32) return reinterpret_cast<const float*>(base)[offset];
        return ml::halfToFloat(reinterpret_cast<const std::uint16_t*>(base)[offset]);
    };
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    constexpr std::size_t kMaxRank = 16;
    // The odometer's index has room for 16 dimensions; other ranks look up each element's offset
    // separately, which is slower but gives the same values.
    if (rank == 0 || rank > kMaxRank) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = read(array.storageOffset(start + i));
        return;
    }
    // An odometer over the multi-dimensional index, starting at `start`.
    std::array<std::int64_t, kMaxRank> index{};
    std::int64_t rest = start, offset = 0;
    // Splits start into one index per dimension, last dimension first. For shape {2, 3}, strides
    // {4, 1} and start 2 this gives index (0, 2) and offset 2. A dimension of size zero is skipped
    // to avoid dividing by zero.
    for (std::size_t d = rank; d-- > 0;) {
        index[d] = shape[d] ? rest % shape[d] : 0;
        rest = shape[d] ? rest / shape[d] : 0;
        offset += index[d] * strides[d];
    }
    for (std::int64_t i = 0; i < count; ++i) {
        out[i] = read(offset);
        // Steps the last dimension and carries leftwards when it is full. In the same example
        // offset 2 first becomes 3, the full row takes 3 off again, and the next row adds 4:
        // element (1, 0) is read at offset 4.
        for (std::size_t d = rank; d-- > 0;) {
            offset += strides[d];
            if (++index[d] < shape[d]) break;
            offset -= strides[d] * shape[d];
            index[d] = 0;
        }
    }
}

// Float16 values over the first `count` row-major elements of a float16 array.
void writeHalves(const MLMultiArray& array, const std::uint16_t* halves, std::int64_t count) {
    auto* base = static_cast<std::uint16_t*>(array.dataPointer());
    if (array.isContiguous()) {
        std::memcpy(base, halves, static_cast<std::size_t>(count) * sizeof(std::uint16_t));
        return;
    }
    // Elements are placed one by one so that padding between rows is stepped over, not written.
    for (std::int64_t i = 0; i < count; ++i) base[array.storageOffset(i)] = halves[i];
}

} // namespace

void NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array, std::vector<float>& out) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)
        throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(static_cast<std::int32_t>(type)));
    // Sizes the caller's vector to the array. A vector reused for results of the same size, as in
    // the decode loop, needs no new allocation.
    out.resize(static_cast<std::size_t>(array.count()));
    if (!out.empty()) gatherFloats(array, 0, array.count(), out.data());
}

std::vector<float> NeuTtsSynthesizer::floatBuffer(const MLMultiArray& array) {
    std::vector<float> out;
    floatBuffer(array, out);
    return out;
}

void NeuTtsSynthesizer::seedState(ml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV) {
    constexpr std::int64_t block = NeuTtsConstants::layerCacheValues;
    constexpr std::int64_t needed = block * NeuTtsConstants::layerCount;
    // Both caches must hold 28 blocks of 1,048,576 values, 29,360,128 in all; a smaller one would
    // be read past its end below.
    for (const auto& [name, cache] : {std::pair<const char*, const MLMultiArray&>{"kv_k", kvK}, {"kv_v", kvV}}) {
        if (cache.dataType() != MLMultiArrayDataType::float32 || cache.count() < needed)
            throw SynthesisError::missingOutput(std::string(name) + " (" + typeName(cache.dataType()) + ", " +
                                                std::to_string(cache.count()) + " values; needs float32 with at least " +
                                                std::to_string(needed) + ")");
    }
    // All 56 state buffers are fetched and checked before the first write, so a wrong name, type
    // or size throws with the state still untouched.
    std::vector<std::pair<MLMultiArray, MLMultiArray>> buffers; // (key, value) per layer
    buffers.reserve(NeuTtsConstants::layerCount);
    for (int layer = 0; layer < NeuTtsConstants::layerCount; ++layer) {
        std::array<MLMultiArray, 2> pair;
        for (int which = 0; which < 2; ++which) {
            const std::string name = (which ? "kv_v_" : "kv_k_") + std::to_string(layer);
            // The writes further down reach the decode state through this array, so it has to
            // refer to the state's own storage.
            MLMultiArray buffer = state.multiArray(name);
            if (buffer.dataType() != MLMultiArrayDataType::float16 || buffer.count() < block)
                throw SynthesisError::missingOutput(name + " (" + typeName(buffer.dataType()) + ", " + std::to_string(buffer.count()) +
                                                    " values; needs float16 with at least " + std::to_string(block) + ")");
            pair[which] = std::move(buffer);
        }
        buffers.emplace_back(std::move(pair[0]), std::move(pair[1]));
    }
    std::vector<float> floats;
    std::vector<std::uint16_t> halves;
    for (int layer = 0; layer < NeuTtsConstants::layerCount; ++layer) {
        for (int which = 0; which < 2; ++which) {
            const MLMultiArray& cache = which ? kvV : kvK;
            const MLMultiArray& buffer = which ? buffers[layer].second : buffers[layer].first;
            // The prefill output holds the layers one after another, while the state has a buffer
            // per layer: layer 3 is read from value 3,145,728 onwards and written from the start
            // of its own buffer.
            const std::int64_t start = layer * block;
            // The common case, both packed, converts straight from one storage into the other.
            if (cache.isContiguous() && buffer.isContiguous()) {
                ml::floatsToHalves(static_cast<const float*>(cache.dataPointer()) + start,
                                   static_cast<std::uint16_t*>(buffer.dataPointer()), static_cast<std::size_t>(block));
                continue;
            }
            // When either side has gaps, the values take a detour: gathered as packed floats,
            // converted to halves, then spread through the buffer's strides. Both scratch vectors
            // keep their storage for the next layer.
            floats.resize(static_cast<std::size_t>(block));
            halves.resize(static_cast<std::size_t>(block));
            gatherFloats(cache, start, block, floats.data());
            ml::floatsToHalves(floats.data(), halves.data(), static_cast<std::size_t>(block));
            writeHalves(buffer, halves.data(), block);
        }
    }
}

std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    // For single draws; a loop should pass its own slots to the overload below and so avoid
    // allocating on each call.
    SamplerSlots slots;
    return sampleTopK(logits, k, temperature, excluding, rng, slots);
}

std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng, SamplerSlots& slots) {
    const auto count = static_cast<std::int64_t>(logits.size());
    // An excluded id outside the scores excludes nothing and does not lower the limit for k. With
    // 10 scores, k may be 10 then, but only 9 when a valid id is left out.
    const bool excludes = excluding && *excluding >= 0 && *excluding < count;
    const std::int64_t eligible = count - (excludes ? 1 : 0);
    if (k < 1 || k > eligible)
        throw SynthesisError::invalidArgument("topK " + std::to_string(k) + " (must lie between 1 and " + std::to_string(eligible) +
                                              ", the scores that can be drawn)");
    if (!std::isfinite(temperature)) throw SynthesisError::invalidArgument("temperature " + tolvek::text::swiftText(temperature));

    const auto slotCount = static_cast<std::size_t>(k);
    // Clears what the previous draw left behind. An id of -1 marks an empty slot, and its score of
    // minus infinity lets any greater score replace it.
    slots.ids.assign(slotCount, -1);
    slots.scores.assign(slotCount, -std::numeric_limits<float>::infinity());
    slots.weights.resize(slotCount);
    auto& ids = slots.ids;
    auto& scores = slots.scores;
    // m is the slot with the lowest score and threshold is that score, so one comparison decides
    // whether a token gets in.
    std::size_t m = 0;
    float threshold = scores[m];
    const float* data = logits.data();
    // One pass over the scores; the slots are rescanned only when one changes.
    auto scan = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) {
            const float score = data[i];
            // Written as a negated comparison so that NaN is skipped too. Ties keep the earlier
            // token.
            if (!(score > threshold)) continue;
            ids[m] = i;
            scores[m] = score;
            // Finds the new lowest slot. With k = 2 and scores 1, 3, 2, 3, the slots end up
            // holding ids 3 and 1: id 2 replaces id 0, then id 3 replaces id 2. The slots are not
            // sorted.
            m = 0;
            for (std::size_t j = 1; j < slotCount; ++j)
                if (scores[j] < scores[m]) m = j;
            threshold = scores[m];
        }
    };
    if (excludes) {
        // Two passes around the excluded id spare the inner loop a test per score.
        scan(0, *excluding);
        scan(*excluding + 1, count);
    } else {
        scan(0, count);
    }
    // Subtracting the highest score keeps the exponents at or below zero for finite scores, so exp
    // cannot overflow; a raw score of 100 at temperature 1 would exceed the float range. The best
    // token's weight is then 1.
    float top = scores[0];
    for (std::size_t j = 1; j < slotCount; ++j) top = std::max(top, scores[j]);
    // Zero and negative temperatures are raised to 0.000001, which avoids dividing by zero and
    // makes the draw practically greedy: a score 0.001 below the top gets exp(-1000), which is 0
    // as a float.
    const float t = temperature <= 0.000001f ? 0.000001f : temperature;
    const float c = 1.0f / t;
    auto& w = slots.weights;
    float sum = 0.0f;
    for (std::size_t j = 0; j < slotCount; ++j) {
        // For scores 2 and 1 the weights are 1 and 0.368 at temperature 1, or 1 and 0.135 at 0.5,
        // so a lower temperature favours the best token more. Empty slots weigh nothing.
        w[j] = ids[j] < 0 ? 0.0f : std::exp(c * (scores[j] - top));
        sum += w[j];
    }
    if (!(sum > 0.0f)) {
        // Every score NaN or -inf: no slot holds a token at all.
        if (ids[0] < 0) throw SynthesisError::missingOutput("logits (no score can be drawn)");
        return ids[0];
    }
    for (std::size_t j = 0; j < slotCount; ++j) w[j] /= sum;
    // One random number per draw, taken after the checks: the same seed with the same logits and
    // settings repeats the same tokens.
    const std::uint64_t z = rng.next();
    // The upper 53 bits fill a double exactly, giving a value from 0 to just below 1; narrowing to
    // float may round the largest ones up to 1.
    const float u = static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
    // Walks the weights until they have used up u. With weights 0.5, 0.3 and 0.2 and u = 0.6, r
    // goes to 0.1 and then to -0.2, so the second slot is drawn.
    float r = u;
    for (std::size_t j = 0; j < slotCount; ++j) {
        r -= w[j];
        if (r <= 0.0f) return ids[j];
    }
    // Rounding in the weights or in u can leave r slightly above zero after the last slot, so the
    // walk needs a result here.
    return ids[slotCount - 1];
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<std::int32_t>& codes) const {
    // Codes past the codec's limit are cut. synthesize stops drawing at that limit and rejects an
    // empty list, so from there the whole list of at least one code arrives. At 480 samples per
    // code, 100 codes give 48,000 samples, or two seconds.
    const std::size_t m = std::min(codes.size(), static_cast<std::size_t>(NeuTtsConstants::maxCodecCodes));
    MLMultiArray input({1, static_cast<std::int64_t>(m)}, MLMultiArrayDataType::int32);
    std::memcpy(input.dataPointer(), codes.data(), m * sizeof(std::int32_t));
    const auto output = models_.codec->prediction(ml::MLDictionaryFeatureProvider::of({{"codes", input}}));
    const auto value = output->featureValue("audio");
    const auto audio = value ? value->multiArrayValue() : std::nullopt;
    if (!audio) throw SynthesisError::missingOutput("audio");
    return floatBuffer(*audio);
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(const std::string& text, const std::string& speaker,
                                                        const std::string& emotion, float temperature, int topK,
                                                        std::uint64_t seed) const {
    const auto& speakers = NeuTtsConstants::speakers();
    // Checked first because the name becomes part of a file path below.
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) throw PromptError::unknownSpeaker(speaker);
    const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
    // The sampler needs a slot per candidate and a finite temperature; both are checked
    // before any model runs. The first draws leave the end token out, so one id fewer can
    // be drawn than the vocabulary holds.
    const std::int64_t drawable = tokenizer.idCount() - 1;
    if (topK < 1 || topK > drawable)
        throw SynthesisError::invalidArgument("topK " + std::to_string(topK) + " (must lie between 1 and " + std::to_string(drawable) +
                                              ", the vocabulary's ids less the end token)");
    if (!std::isfinite(temperature)) throw SynthesisError::invalidArgument("temperature " + tolvek::text::swiftText(temperature));

    const SpeakerReference reference = SpeakerReference::read(models_.repoDir / "samples" / (speaker + ".json"));
    const std::vector<std::int64_t> ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
    const auto n = static_cast<std::int64_t>(ids.size());
    // Both special ids are looked up before the prefill, so a tokenizer lacking one fails before
    // any model has run.
    const std::int64_t endId = NeuTtsPrompt::specialTokenId(tokenizer, "<|SPEECH_GENERATION_END|>");
    const std::int64_t speechBase = NeuTtsPrompt::specialTokenId(tokenizer, "<|speech_0|>");

    Result result;
    std::vector<float> logits;
    std::shared_ptr<ml::MLState> state;
    {
        const auto prefillStart = std::chrono::steady_clock::now();
        // The input is always 768 ids wide. buildIds guarantees that n fits; only the first n
        // places are filled, and input_len tells the model how many those are.
        MLMultiArray inputIds({1, NeuTtsConstants::prefillLength}, MLMultiArrayDataType::int32);
        auto* idValues = static_cast<std::int32_t*>(inputIds.dataPointer());
        for (std::int64_t i = 0; i < n; ++i) idValues[i] = static_cast<std::int32_t>(ids[static_cast<std::size_t>(i)]);
        MLMultiArray inputLength({1}, MLMultiArrayDataType::int32);
        static_cast<std::int32_t*>(inputLength.dataPointer())[0] = static_cast<std::int32_t>(n);
        const auto output =
            models_.prefill->prediction(ml::MLDictionaryFeatureProvider::of({{"input_ids", inputIds}, {"input_len", inputLength}}));
        auto arrayOf = [&](const char* name) -> std::optional<MLMultiArray> {
            const auto value = output->featureValue(name);
            return value ? value->multiArrayValue() : std::nullopt;
        };
        const auto logitsLast = arrayOf("logits_last");
        const auto kvK = arrayOf("kv_k");
        const auto kvV = arrayOf("kv_v");
        // Checked together before use, since generation can start only with the logits and both
        // caches.
        if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
        // Taken before the state is made and seeded, so that work counts neither as prefill nor as
        // decode time.
        result.prefillSeconds = secondsSince(prefillStart);

        state = models_.decode->makeState();
        seedState(*state, *kvK, *kvV);
        // The scores after the last prompt token, from which the loop draws its first token before
        // the decode model has run.
        floatBuffer(*logitsLast, logits);
        // The prefill's caches (about 235 MB) go here, before generation starts.
    }

    const auto decodeStart = std::chrono::steady_clock::now();
    SplitMix64 rng{seed};
    SamplerSlots slots;
    std::vector<std::int64_t> generated;
    generated.reserve(static_cast<std::size_t>(std::max<std::int64_t>(NeuTtsConstants::maxContext - 1 - n, 0)));
    MLMultiArray tokenInput({1, 1}, MLMultiArrayDataType::int32);
    MLMultiArray positionInput({1}, MLMultiArrayDataType::int32);
    auto* token = static_cast<std::int32_t*>(tokenInput.dataPointer());
    auto* position = static_cast<std::int32_t*>(positionInput.dataPointer());
    // Built once for the whole loop: each step writes its token and position through the two
    // pointers above, and the provider must see those writes because it is not rebuilt.
    const auto decodeInput = ml::MLDictionaryFeatureProvider::of({{"input_ids", tokenInput}, {"cur_len", positionInput}});
    const std::int64_t lastPosition = NeuTtsConstants::maxContext - 1;
    int speechCodes = 0;
    // pos is the context position the drawn token will take, n for the first one. Positions up to
    // 2046 are used, so a prompt of 700 ids leaves at most 1347 draws; running out ends the speech
    // without an error.
    for (std::int64_t pos = n; pos < lastPosition;) {
        // The first 50 draws cannot pick the end token; the 51st can. Tokens of any kind count
        // towards the 50.
        const bool endAllowed = static_cast<std::int64_t>(generated.size()) >= NeuTtsConstants::minNewTokens;
        const std::int64_t t = sampleTopK(logits, topK, temperature, endAllowed ? std::nullopt : std::optional(endId), rng, slots);
        generated.push_back(t);
        // The end token is already in the list, so it counts in generatedTokenCount, but it is
        // never fed to the decode model.
        if (t == endId) break;
        // The codec takes at most 2000 codes: the 2000th ends the speech, so the audio covers
        // every code drawn.
        if (t - speechBase >= 0 && t - speechBase < NeuTtsConstants::codebookSize && ++speechCodes == NeuTtsConstants::maxCodecCodes) {
            // The counter rises only for ids in the speech range, since the last part of the
            // condition is skipped for others. Reaching 2000 takes a prompt of at most 47 ids,
            // because longer ones run out of positions first.
            synthesizerLogger().warning("Generation reached the codec limit of " + std::to_string(NeuTtsConstants::maxCodecCodes) +
                                        " codes; the speech ends there");
            break;
        }
        *token = static_cast<std::int32_t>(t);
        *position = static_cast<std::int32_t>(pos);
        // Runs the token against the caches in state, which carry the context from step to step;
        // the input holds just this one token.
        const auto output = models_.decode->prediction(decodeInput, *state);
        const auto value = output->featureValue("logits");
        const auto next = value ? value->multiArrayValue() : std::nullopt;
        if (!next) throw SynthesisError::missingOutput("logits");
        // Overwrites the logits just drawn from with those for the next position, in the same
        // storage.
        floatBuffer(*next, logits);
        ++pos;
    }
    result.decodeSeconds = secondsSince(decodeStart);
    result.generatedTokenCount = static_cast<int>(generated.size());

    const std::vector<std::int32_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Possible when each drawn token lies outside the speech range; throwing here keeps an empty
    // input from the codec.
    if (codes.empty()) throw SynthesisError::noSpeechGenerated();
    result.codeCount = static_cast<int>(codes.size());

    const auto codecStart = std::chrono::steady_clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(codecStart);
    return result;
}

} // namespace kelvane
