/*
 * Turns 16 kHz audio into one speech probability per 4096-sample chunk with a recurrent model.
 * Files and buffers are converted to samples first, a whole signal is cut into chunks, and a chunk
 * goes through processChunkLocked to processUnifiedModel, which fills the input arrays, runs the
 * model and copies its outputs into the result. Each result's outputState is the input state of
 * the next chunk. processChunk and processAudioSamples take lock_, while the Locked methods expect
 * it to be held already: the mutex is not recursive, and the input arrays are shared between
 * calls.
 */
#include "speech/VAD/VadManager.h"

#include "platform/ml/MLFeatureValue.h"
#include "platform/text/AsciiText.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/VAD/VadError.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;
using tolvek::text::lowercased;

constexpr std::int64_t contextLength = static_cast<std::int64_t>(VadState::contextLength);
constexpr std::int64_t stateLength = static_cast<std::int64_t>(VadState::stateLength);
constexpr std::int64_t inputLength = contextLength + VadManager::chunkSize; // 4160

// Names held once, so a chunk builds no strings.
const std::string& audioInputName() {
    // Built on first use, which the language makes thread-safe, and const, so the returned
    // reference stays valid for later calls.
    static const std::string name = "audio_input";
    return name;
}
const std::string& hiddenInputName() {
    static const std::string name = "hidden_state";
    return name;
}
const std::string& cellInputName() {
    static const std::string name = "cell_state";
    return name;
}
const std::string& audioPoolKey() {
    static const std::string key = "vad_audio_input";
    return key;
}
const std::string& hiddenPoolKey() {
    static const std::string key = "vad_hidden_state";
    return key;
}
// The hidden and cell arrays are requested with the same shape and type, so only the key tells the
// two requests apart.
const std::string& cellPoolKey() {
    static const std::string key = "vad_cell_state";
    return key;
}
const std::string& probabilityOutputName() {
    static const std::string name = "vad_output";
    return name;
}
const std::string& hiddenOutputName() {
    static const std::string name = "new_hidden_state";
    return name;
}
const std::string& cellOutputName() {
    static const std::string name = "new_cell_state";
    return name;
}
const std::vector<std::int64_t>& audioShape() {
    static const std::vector<std::int64_t> shape{1, inputLength};
    return shape;
}
const std::vector<std::int64_t>& stateShape() {
    static const std::vector<std::int64_t> shape{1, stateLength};
    return shape;
}

// The model's three inputs over the pooled arrays; answers only the names it holds.
class SileroInputs final : public MLFeatureProvider {
public:
    SileroInputs(const MLMultiArray& audio, const MLMultiArray& hidden, const MLMultiArray& cell)
        : audio_(audio), hidden_(hidden), cell_(cell) {}
    std::vector<std::string> featureNames() const override { return {audioInputName(), cellInputName(), hiddenInputName()}; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == audioInputName()) return MLFeatureValue(audio_);
        if (name == hiddenInputName()) return MLFeatureValue(hidden_);
        if (name == cellInputName()) return MLFeatureValue(cell_);
        return std::nullopt;
    }

private:
    // References, not copies: the provider must not outlive the three arrays. processUnifiedModel
    // keeps all of them on its stack until the prediction has returned.
    const MLMultiArray& audio_;
    const MLMultiArray& hidden_;
    const MLMultiArray& cell_;
};

// Writes values[i] (i < count) to element `offset + i` of a float32 array, honouring its
// strides.
void writeFloats(const MLMultiArray& array, std::int64_t offset, const float* values, std::int64_t count) {
    // The cast is unchecked, so the array has to be float32, as the pooled inputs are requested.
    // Its const covers only the handle; the elements are written through the pointer.
    auto* data = static_cast<float*>(array.dataPointer());
    if (array.isContiguous()) {
        // An empty chunk may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(data + offset, values, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) data[array.storageOffset(offset + i)] = values[i];
}

// Fills the half-open range [from, to) in logical element order; when both are equal, as after a
// full chunk (64 + 4096 = 4160), nothing is written.
void fillFloats(const MLMultiArray& array, std::int64_t from, std::int64_t to, float value) {
    auto* data = static_cast<float*>(array.dataPointer());
    if (array.isContiguous()) {
        std::fill(data + from, data + to, value);
        return;
    }
    for (std::int64_t i = from; i < to; ++i) data[array.storageOffset(i)] = value;
}

// The first `count` values of a state array into the input, zeros after them.
template <std::size_t N>
void loadState(const MLMultiArray& array, const InlineFloatArray<N>& values, std::int64_t length) {
    // Longer state is cut and shorter state is zero-filled: with length 128 and 100 values,
    // elements 0 to 99 are copied and 100 to 127 cleared. Without the clearing, a pooled array
    // could pass on values from an earlier chunk.
    const std::int64_t n = std::min<std::int64_t>(length, static_cast<std::int64_t>(values.size()));
    writeFloats(array, 0, values.data(), n);
    fillFloats(array, n, length, 0.0f);
}

// The output lookup: for each wanted name in order an output of exactly that name holding a
// multi-array; else, for each wanted name in order, the first output whose lower-cased name
// contains the lower-cased wanted name decides (its array, or on to the next wanted name).
std::optional<MLMultiArray> featureValue(const MLFeatureProvider& prediction, std::span<const std::string> wanted) {
    for (const std::string& name : wanted) {
        // An output with the exact name but no multi-array does not end the search; it goes on to
        // the next wanted name and then to the substring pass.
        if (auto value = prediction.featureValue(name)) {
            if (auto array = value->multiArrayValue()) return array;
        }
    }
    const std::vector<std::string> names = prediction.featureNames();
    for (const std::string& name : wanted) {
        // Both sides are lower-cased, so a wanted "vad_output" also matches an output called
        // "VAD_Output_1".
        const std::string needle = lowercased(name);
        for (const std::string& candidate : names) {
            if (lowercased(candidate).find(needle) == std::string::npos) continue;
            if (auto value = prediction.featureValue(candidate)) {
                if (auto array = value->multiArrayValue()) return array;
            }
            break;
        }
    }
    return std::nullopt;
}

// Views the single name as a span of length one, without copying it; the span is used only during
// the call.
std::optional<MLMultiArray> featureValue(const MLFeatureProvider& prediction, const std::string& wanted) {
    return featureValue(prediction, std::span<const std::string>(&wanted, 1));
}

// The first `count` values of a float32 or float16 output into `out` (row-major order,
// honouring strides). Any other element type, or fewer values, is refused naming the output.
template <std::size_t N>
void readOutput(const MLMultiArray& array, const std::string& name, std::int64_t count, InlineFloatArray<N>& out) {
    const MLMultiArrayDataType type = array.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " + tolvek::ml::dataTypeName(type) +
                                              " values; float32 or float16 expected");
    }
    if (array.count() < count) {
        throw VadError::modelProcessingFailed("Output " + name + " holds " + std::to_string(array.count()) + " values; at least " +
                                              std::to_string(count) + " expected");
    }
    out.resize(static_cast<std::size_t>(count));
    // The raw byte copy is right only when the elements are float32 and lie side by side. Float16
    // or strided outputs go through the loop below, which converts one element at a time.
    if (type == MLMultiArrayDataType::float32 && array.isContiguous()) {
        std::memcpy(out.data(), array.dataPointer(), static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
}

// Seconds with two decimals, so 1.234 s reads "1.23". The steady clock keeps the figure
// independent of changes to the system time.
std::string elapsedText(Clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
    return text;
}

} // namespace

VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler) : config_(config) {
    const auto start = Clock::now();
    loadUnifiedModel(getDefaultBaseDirectory(), progressHandler);
    logger_.info("VAD system initialized in " + elapsedText(start) + "s");
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, const DownloadProgressHandler& progressHandler)
    : config_(config) {
    const auto start = Clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info("VAD system initialized in " + elapsedText(start) + "s");
}

// A null model is accepted here: isAvailable() then returns false and processing a chunk throws
// VadError::notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<tolvek::ml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

// Takes the parent folder because loadUnifiedModel appends "Models" to its base itself.
fs::path VadManager::getDefaultBaseDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory().parent_path(); }

bool VadManager::isAvailable() const {
    std::lock_guard guard(lock_);
    return vadModel_ != nullptr;
}

// Called from the constructors, before another thread can use the object, so vadModel_ is set
// without lock_. A failure here leaves the constructor as an exception and no manager comes into
// being.
void VadManager::loadUnifiedModel(const fs::path& baseDirectory, const DownloadProgressHandler& progressHandler) {
    if (baseDirectory.empty()) {
        // An empty base would put the models (and the recovery purge) in the working folder.
        throw DomainError(DomainError::cocoaDomain, 513, "Refusing to load VAD models into an empty base folder");
    }
    const fs::path modelsDirectory = baseDirectory / "Models";
    // The hub deletes this folder to recover from a bad download: refuse any other first.
    ModelCache::requireRepositoryFolder(modelsDirectory / Repo(Repo::vad).folderName(), Repo::vad, modelsDirectory);
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    auto models = ModelHub::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    const auto found = models.find(ModelNames::VAD::sileroVadFile);
    // A missing entry and a null model are treated alike, so vadModel_ is never set to null here.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Held through the model run, so chunks sent from several threads are processed one after
    // another.
    std::lock_guard guard(lock_);
    if (inputState) return processChunkLocked(chunk, *inputState);
    return processChunkLocked(chunk, VadState::initial());
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
    VadResult result;
    processChunkLocked(chunk, state, result);
    return result;
}

void VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state, VadResult& result) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    processUnifiedModel(chunk, state, *vadModel_, result);
    // The threshold itself counts as voice: at 0.85, a probability of 0.85 is active. A NaN
    // probability compares false and is inactive.
    result.isVoiceActive = result.probability >= config_.defaultThreshold;
    // Covers filling the inputs, the model run and reading the outputs, but not the wait for
    // lock_.
    result.processingTime = std::chrono::duration<double>(Clock::now() - start).count();
}

void VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state, const tolvek::ml::MLModel& model,
                                     VadResult& result) {
    // The block spans all steps, so a std::exception from the pool, the model or the output checks
    // reaches callers as VadError::modelProcessingFailed. By then result may be partly written and
    // must not be used.
    try {
        const MLMultiArray audio = memoryOptimizer_.getPooledBuffer(audioPoolKey(), audioShape(), MLMultiArrayDataType::float32);
        const MLMultiArray hidden = memoryOptimizer_.getPooledBuffer(hiddenPoolKey(), stateShape(), MLMultiArrayDataType::float32);
        const MLMultiArray cell = memoryOptimizer_.getPooledBuffer(cellPoolKey(), stateShape(), MLMultiArrayDataType::float32);

        // Context, then the chunk brought to exactly 4096 samples: cut, or padded with its last
        // sample (zeros for an empty chunk).
        loadState(audio, state.context, contextLength);
        // A chunk of 1000 samples fills elements 64 to 1063, and the padding repeats chunk[999] in
        // 1064 to 4159. Of a chunk of 5000 samples only the first 4096 are taken and the padding
        // range is empty.
        const std::int64_t taken = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), chunkSize);
        writeFloats(audio, contextLength, chunk.data(), taken);
        // The empty case is tested first because taken - 1 would otherwise index before the first
        // sample.
        fillFloats(audio, contextLength + taken, inputLength, chunk.empty() ? 0.0f : chunk[static_cast<std::size_t>(taken - 1)]);
        loadState(hidden, state.hiddenState, stateLength);
        loadState(cell, state.cellState, stateLength);

        // The next context: the last 64 samples of the 4096-sample chunk.
        result.outputState.context.resize(VadState::contextLength);
        for (std::int64_t i = 0; i < contextLength; ++i) {
            // Runs from 4096 to 4159 in the input, which are samples 4032 to 4095 of the chunk.
            // Reading the filled input instead of the caller's chunk includes the padding: after a
            // 1000-sample chunk the next context is 64 copies of chunk[999].
            const std::int64_t index = inputLength - contextLength + i;
            result.outputState.context[static_cast<std::size_t>(i)] =
                audio.isContiguous() ? static_cast<const float*>(audio.dataPointer())[index] : static_cast<float>(audio[index]);
        }

        const SileroInputs inputs(audio, hidden, cell);
        const auto prediction = model.prediction(inputs);

        const auto probability = featureValue(*prediction, probabilityOutputName());
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = featureValue(*prediction, hiddenOutputName());
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = featureValue(*prediction, cellOutputName());
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // All three outputs have been found by now, so a missing one throws before any output
        // value is read. One value fits inside the array, so it needs no heap memory.
        InlineFloatArray<1> first;
        readOutput(*probability, probabilityOutputName(), 1, first);
        result.probability = first[0];
        readOutput(*newHidden, hiddenOutputName(), stateLength, result.outputState.hiddenState);
        readOutput(*newCell, cellOutputName(), stateLength, result.outputState.cellState);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    // Held for the whole signal, so another thread's chunk waits until the last chunk here is
    // done.
    std::lock_guard guard(lock_);
    return processAudioSamplesLocked(samples);
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Adding chunk - 1 before dividing rounds the count up: 10000 samples give 14095 / 4096 = 3
    // results, for chunks of 4096, 4096 and 1808 samples.
    const std::size_t chunk = static_cast<std::size_t>(chunkSize);
    // Reserved once, so each result is written in place and the previous one's state (read
    // by the next chunk) never moves.
    results.reserve((samples.size() + chunk - 1) / chunk);
    const VadState initial = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunk) {
        // Must be bound before emplace_back below; afterwards back() would be the new, still
        // unfilled result instead of the previous chunk's.
        const VadState& state = results.empty() ? initial : results.back().outputState;
        VadResult& result = results.emplace_back();
        // The last piece may be shorter than a chunk; processUnifiedModel pads it.
        processChunkLocked(samples.subspan(start, std::min(chunk, samples.size() - start)), state, result);
    }
    return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    // Conversion runs before lock_ is taken, so reading a long file does not hold up other
    // callers' chunks. The local vector owns the samples that the span passed on refers to.
    const std::vector<float> samples = audioConverter_.resampleAudioFile(audioFile.string());
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

} // namespace kelvane
