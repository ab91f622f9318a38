/*
 * Keeps the Mimi decoder's streaming state going from one frame to the next. Loading makes one
 * float32 tensor per shaped state input and fills it from disk where a file exists. Each decoder
 * step then feeds the mapped tensors in with a latent, reads the audio out and puts the model's
 * state outputs in their place. Frames therefore have to be decoded in order on the same state,
 * and both functions need the keys of the same model.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsMimiState.h"

#include "platform/io/FileInput.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsOutputReads.h"

#include <algorithm>
#include <cstring>

namespace kelvane::PocketTtsSynthesizer {

using namespace tolvek::ml;
namespace fs = std::filesystem;

MimiState loadMimiInitialState(const fs::path& directory, const PocketTtsMimiKeys& mimiKeys) {
    const fs::path folder = directory / ModelNames::PocketTTS::constantsBinDir / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        MLMultiArray tensor(shape, MLMultiArrayDataType::float32); // zero-filled
        // A shape with a zero dimension, such as [1, 0, 4], has no elements, so its file is not
        // looked for; the tensor still gets its entry below.
        const bool empty = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == 0; });
        const fs::path path = folder / (name + ".bin");
        if (!empty && fs::exists(path)) {
            // The expected size follows from the shape alone: a [1, 8] tensor needs 8 * 4 = 32
            // bytes.
            const auto bytes = static_cast<std::uintmax_t>(tensor.count()) * sizeof(float);
            const auto checkSize = [&](std::uint64_t size) {
                if (size != bytes)
                    throw PocketTTSError::processingFailed("mimi_init_state/" + name + ".bin has " + std::to_string(size) +
                                                           " bytes, expected " + std::to_string(bytes));
            };
            const std::string read = tolvek::io::readFileOfCheckedSize(path, checkSize);
            checkSize(read.size()); // it shrank meanwhile
            // The copy length is the file's, which fits the tensor because checkSize has just
            // found both sizes equal.
            std::memcpy(tensor.dataPointer(), read.data(), read.size());
        }
        // Entered even when no file was read, since runMimiDecoder throws on a mapped input that
        // has no tensor.
        state.tensors[name] = tensor;
    }
    return state;
}

std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
    constexpr std::int64_t kLatent = PocketTtsConstants::latentDim;
    // A longer latent is accepted, but only its first 32 values are used.
    if (static_cast<std::int64_t>(latent.size()) < kLatent)
        throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) + " values, needs " +
                                               std::to_string(kLatent));
    std::map<std::string, MLFeatureValue> inputs;
    MLMultiArray latentArray({1, kLatent}, MLMultiArrayDataType::float32);
    std::memcpy(latentArray.dataPointer(), latent.data(), static_cast<std::size_t>(kLatent) * sizeof(float));
    inputs["latent"] = MLFeatureValue(latentArray);
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto it = state.tensors.find(pair.input);
        if (it == state.tensors.end()) throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs[pair.input] = MLFeatureValue(it->second);
    }
    const auto result = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    const auto audioValue = result->featureValue(mimiKeys.audioOutput);
    const auto audio = audioValue ? audioValue->multiArrayValue() : std::nullopt;
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    // The audio is handled before the loop below, so a missing audio output throws while the state
    // is still that of the previous frame.
    std::vector<float> samples = readOutputFloats(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio " + mimiKeys.audioOutput);
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto value = result->featureValue(pair.output);
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        // Stored under the input's name, because the next call looks tensors up by input while the
        // output may be called something else.
        state.tensors[pair.input] = *array;
    }
    return samples;
}

} // namespace kelvane::PocketTtsSynthesizer
