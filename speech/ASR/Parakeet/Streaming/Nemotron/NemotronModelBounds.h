#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvek::ml {
class MLModel;
}

// Bounds on the sizes the Nemotron streaming models' "metadata.json" gives (English and
// multilingual): a recognizer makes its caches, states and buffers from them, so each must
// be what the models themselves take before anything is made.
namespace kelvane::nemotron_metadata {

// An array a recognizer makes from sizes of "metadata.json".
struct SizedArray {
    const char* input = nullptr; // the model input or state it is fed to; nullptr: none
    std::vector<std::int64_t> shape;
    // The file's key behind each dimension (nullptr: fixed by the recognizer), or the key of
    // the whole shape when the file gives it as a list.
    std::vector<const char*> keys;
    const char* shapeKey = nullptr;
};

// Refuses sizes of "metadata.json" that the models do not take, before anything is made from
// them, throwing ASRError::processingFailed(refusal + "<key> <value> (<why>)"), the key
// being the file's: an array fed to an input or state that one of `models` declares in a
// shape its description does not accept; an array larger than the model runtime's tensor
// limit (which bounds a dimension the model leaves open); arrays that together take more
// than that limit.
void requireModelsTake(const std::vector<const tolvek::ml::MLModel*>& models, const std::vector<SizedArray>& arrays,
                       const std::string& refusal);

// The arrays both streaming recognizers make from their geometry: the encoder's mel input
// and caches, the decoder state and one chunk's audio.
template <class Config>
std::vector<SizedArray> streamArrays(const Config& config) {
    const std::vector<std::int64_t> state{config.decoderLayers, 1, config.decoderHidden};
    const std::vector<const char*> stateKeys{"decoder_layers", nullptr, "decoder_hidden"};
    return {
        {"mel", {1, config.melFeatures, config.totalMelFrames}, {nullptr, "mel_features", "total_mel_frames"}},
        {"cache_channel", config.cacheChannelShape, {}, "cache_channel_shape"},
        {"cache_time", config.cacheTimeShape, {}, "cache_time_shape"},
        {"h_in", state, stateKeys},
        {"c_in", state, stateKeys},
        {nullptr, {config.chunkMelFrames, Config::melHop}, {"chunk_mel_frames", nullptr}},
    };
}

} // namespace kelvane::nemotron_metadata
