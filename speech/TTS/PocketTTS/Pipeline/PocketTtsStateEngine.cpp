/*
 * Keeps a language model's key/value caches inside one model state and moves them forward by
 * blocks of conditioning or by single frames. A caller first loads the caches with zeros or a
 * snapshot, then prefills the conditioning, then asks for frames one by one. position_ ties these
 * steps together: it goes into each prediction and moves on after it, so caches and position must
 * be replaced together. The two buffer helpers take no lock themselves and rely on the calling
 * method to hold mutex_.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.h"

#include "platform/ml/Float16.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsOutputReads.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace kelvane {

using namespace tolvek::ml;

namespace {

using PocketTtsConstants::kvCacheMaxLen;
using PocketTtsConstants::rowWidth;
constexpr std::int64_t kLatent = PocketTtsConstants::latentDim;

std::string keyName(int layer) { return "k_cache" + std::to_string(layer); }
std::string valueName(int layer) { return "v_cache" + std::to_string(layer); }

// The models take their scalars as float32 tensors of shape {1}, not as plain numbers.
MLMultiArray scalarTensor(float value) {
    MLMultiArray array({1}, MLMultiArrayDataType::float32);
    static_cast<float*>(array.dataPointer())[0] = value;
    return array;
}

// New arrays are zero-filled, so values not copied here are zero.
MLMultiArray filled(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    // The smaller of the two sizes bounds the copy both ways: 40 values for a 32-element tensor
    // copy 32, and 10 values copy 10.
    const auto n = std::min<std::size_t>(values.size(), static_cast<std::size_t>(array.count()));
    std::copy_n(values.begin(), n, static_cast<float*>(array.dataPointer()));
    return array;
}

// The callers treat the memory as 16-bit words, so the element type is checked before anything is
// read or written. The count check keeps a copy from running past either side.
void validateBuffer(const MLMultiArray& buffer, const std::string& name, std::int64_t expectedCount) {
    if (buffer.dataType() != MLMultiArrayDataType::float16) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    if (buffer.count() != expectedCount)
        throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expectedCount, buffer.count());
}

// Calls `visit(k, offset)` for each element in row-major order of a 4-D buffer.
template <class Visit>
void forEachStrided(const MLMultiArray& buffer, const std::string& name, Visit visit) {
    // k counts elements as if they were packed, while offset follows the real strides. With shape
    // [1, 2, 2, 3] and strides [16, 8, 4, 1], element (0, 1, 0, 2) has k = 6 + 2 = 8 and offset =
    // 8 + 2 = 10.
    const auto& shape = buffer.shape();
    const auto& strides = buffer.strides();
    if (shape.size() != 4 || strides.size() != 4) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
    std::size_t k = 0;
    for (std::int64_t i0 = 0; i0 < shape[0]; ++i0)
        for (std::int64_t i1 = 0; i1 < shape[1]; ++i1)
            for (std::int64_t i2 = 0; i2 < shape[2]; ++i2)
                for (std::int64_t i3 = 0; i3 < shape[3]; ++i3)
                    visit(k++, i0 * strides[0] + i1 * strides[1] + i2 * strides[2] + i3 * strides[3]);
}

} // namespace

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(const std::string& name, std::int64_t expected,
                                                                                       std::int64_t actual) {
    // The sizes are kept as fields besides the message, so a handler can read them without parsing
    // text.
    return {Kind::stateBufferMismatch,
            "stateBufferMismatch(name: " + name + ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) +
                ")",
            name, expected, actual};
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(const std::string& name) {
    // This kind has no sizes to report, so expected() and actual() stay 0.
    return {Kind::unsupportedStateLayout, "unsupportedStateLayout(name: " + name + ")", name};
}
PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "missingOutput(" + name + ")", name};
}

// The state comes from models_.generate after the move, which works because models_ is declared
// before state_. Both models must be non-null by the time they are used, and prefill must accept a
// state made by generate.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), layers_(layers), state_(models_.generate->makeState()) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Changes only the number passed to the next prediction; the cache contents stay as they are.
void PocketTtsStateEngine::setPosition(float position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

// Feeds the rows in blocks and carries position_ from one block to the next. For 600 tokens the
// blocks hold 256, 256 and 88 rows. If a later prediction throws, position_ stays at the end of
// the last finished block.
void PocketTtsStateEngine::prefill(const std::vector<float>& flatConditioning, int tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    const auto available = static_cast<std::int64_t>(flatConditioning.size());
    for (std::int64_t offset = 0; offset < tokenCount;) {
        const std::int64_t n = std::min<std::int64_t>(tokenCount - offset, kPrefillBlock);
        // The tensor has the full block size even for a short last block; valid_len tells the
        // model how many rows count. A new tensor per block also keeps rows of the previous block
        // out of the padding.
        MLMultiArray conditioning({1, kPrefillBlock, rowWidth}, MLMultiArrayDataType::float32);
        // Rows the conditioning lacks stay zero; an offset past its end is never formed.
        const std::int64_t copy = std::max<std::int64_t>(0, std::min(available - offset * rowWidth, n * rowWidth));
        // With 300 tokens but only 290 rows supplied, the second block has n = 44 and copies 34
        // rows; the other 10 stay zero while valid_len is still 44.
        if (copy > 0) std::copy_n(flatConditioning.data() + offset * rowWidth, copy, static_cast<float*>(conditioning.dataPointer()));
        const std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(conditioning)},
                                                           {"valid_len", MLFeatureValue(scalarTensor(static_cast<float>(n)))},
                                                           {"position", MLFeatureValue(scalarTensor(position_))}};
        const auto result = models_.prefill->prediction(MLDictionaryFeatureProvider(inputs), *state_);
        const auto value = result->featureValue("new_position");
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        // The position reported by the model wins. Without a usable new_position the engine counts
        // the rows it has just fed.
        if (array && array->count() >= 1) position_ = static_cast<float>((*array)[0]);
        else position_ += static_cast<float>(n);
        offset += n;
    }
}

// Runs one step at the current position against the shared state. The caller passes the returned
// latent back as the next sequence, so the order of calls matters.
PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise) {
    std::lock_guard lock(mutex_);
    // A short sequence or noise leaves the rest of its tensor zero rather than unwritten.
    const std::map<std::string, MLFeatureValue> inputs{{"sequence", MLFeatureValue(filled({1, 1, kLatent}, sequence))},
                                                       {"latent_init", MLFeatureValue(filled({1, kLatent}, noise))},
                                                       {"position", MLFeatureValue(scalarTensor(position_))}};
    const auto result = models_.generate->prediction(MLDictionaryFeatureProvider(inputs), *state_);
    // Turns an absent output, or one that is not an array, into a StateError carrying the output's
    // name.
    const auto array = [&](const std::string& name) {
        const auto value = result->featureValue(name);
        const auto found = value ? value->multiArrayValue() : std::nullopt;
        if (!found) throw StateError::missingOutput(name);
        return *found;
    };
    // Both outputs are fetched before position_ moves, so a missing one throws with the position
    // unchanged.
    const MLMultiArray latent = array("latent_final");
    const MLMultiArray eos = array("is_eos");
    position_ += 1;
    Frame frame;
    frame.latent = PocketTtsSynthesizer::readOutputFloats(latent, kLatent, "latent_final");
    frame.eosLogit = PocketTtsSynthesizer::readOutputFloats(eos, 1, "is_eos")[0];
    return frame;
}

// The lock is held over all layers, so another thread using this engine cannot see some caches
// cleared and others not.
void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One zero buffer serves each key and value cache. An all-zero 16-bit pattern is 0.0 in
    // float16, so no conversion is needed.
    const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(kBufferElements), 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, keyName(i));
        writeStateBuffer(zeros, valueName(i));
    }
    // Set last, so a buffer that fails validation throws before the position is changed.
    position_ = 0;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    // Checked before the first write, so a snapshot that is too short leaves the caches as they
    // were. Extra layers are ignored.
    if (static_cast<int>(snapshot.kBuffers.size()) < layers_ || static_cast<int>(snapshot.vBuffers.size()) < layers_)
        throw PocketTTSError::processingFailed("state snapshot has " +
                                               std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) +
                                               " layers, expected " + std::to_string(layers_));
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[static_cast<std::size_t>(i)], keyName(i));
        writeStateBuffer(snapshot.vBuffers[static_cast<std::size_t>(i)], valueName(i));
    }
    position_ = snapshot.position;
}

// Copies the caches in packed order whatever the strides are, which is the order reset() expects,
// so a captured snapshot can be written back.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(keyName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(valueName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Converts without touching any engine, so one result can be prepared once and passed to reset()
// repeatedly.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    if (static_cast<int>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    // The range is tested before the length is used as a size, because a negative one would become
    // a huge unsigned number below.
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    if (seqLen > kvCacheMaxLen || seqLen < 0)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds capacity " +
                                               std::to_string(kvCacheMaxLen));
    // Each layer's cache stores all keys first and then all values. With 125 positions and rows of
    // 1024, half is 128000 and the cache must hold 256000 floats.
    const auto half = static_cast<std::size_t>(seqLen * rowWidth);
    Fp16Snapshot out;
    for (int i = 0; i < layers; ++i) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
        if (cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " + std::to_string(2 * half));
        // The buffers have full capacity even for a short voice, since writeStateBuffer() demands
        // an exact element count; positions after seqLen stay zero.
        std::vector<std::uint16_t> keys(static_cast<std::size_t>(kBufferElements), 0),
            values(static_cast<std::size_t>(kBufferElements), 0);
        floatsToHalves(cache.data(), keys.data(), half);
        floatsToHalves(cache.data() + half, values.data(), half);
        out.kBuffers.push_back(std::move(keys));
        out.vBuffers.push_back(std::move(values));
    }
    // The position comes from the first layer's offset, not from seqLen.
    out.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return out;
}

bool PocketTtsStateEngine::isContiguous(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    // Walks from the last dimension outwards. Shape [1, 512, 16, 64] is packed when the strides
    // are [524288, 1024, 64, 1]. An odd stride on a dimension of size 1 also gives false, which
    // only costs the slower copy.
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

void PocketTtsStateEngine::writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name) {
    // The values are written through the array's own pointer with no step to store them back, so
    // this relies on the array sharing the state's memory.
    const MLMultiArray buffer = state_->multiArray(name);
    validateBuffer(buffer, name, static_cast<std::int64_t>(values.size()));
    auto* target = static_cast<std::uint16_t*>(buffer.dataPointer());
    // Packed memory can be copied in one go, two bytes per element. Padded memory must go element
    // by element, or values would land in the gaps.
    if (isContiguous(buffer.shape(), buffer.strides())) {
        std::memcpy(target, values.data(), values.size() * 2);
        return;
    }
    forEachStrided(buffer, name, [&](std::size_t k, std::int64_t offset) { target[offset] = values[k]; });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    const MLMultiArray buffer = state_->multiArray(name);
    // The buffer's own count is passed, so only the element type can be rejected here; the result
    // takes its size from the buffer.
    validateBuffer(buffer, name, buffer.count());
    const auto* source = static_cast<const std::uint16_t*>(buffer.dataPointer());
    std::vector<std::uint16_t> values(static_cast<std::size_t>(buffer.count()));
    if (isContiguous(buffer.shape(), buffer.strides())) {
        std::memcpy(values.data(), source, values.size() * 2);
        return values;
    }
    forEachStrided(buffer, name, [&](std::size_t k, std::int64_t offset) { values[k] = source[offset]; });
    return values;
}

} // namespace kelvane
