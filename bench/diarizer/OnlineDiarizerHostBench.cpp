// Host cost of the online diarizer: one hour of synthetic two-voice audio through the
// chunk loop with in-process models at the real shapes (audio [1, 1, 160000], segments
// [1, 589, 7], waveform [3, 160000], mask [3, 589]). Host time is wall time minus the
// time spent inside the two models' predictions; the goal is under 1% of the audio.
//
// Prints one JSON line per figure.

#include "speech/Diarizer/Core/DiarizerManager.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

using namespace kelvane;
namespace ml = tolvek::ml;

namespace {

constexpr int64_t kFrames = 589;

ml::MLFeatureDescription feature(const std::string& name, std::vector<int64_t> shape) {
    ml::MLFeatureDescription d;
    d.name = name;
    ml::MLMultiArrayConstraint c;
    c.shape = shape;
    c.defaultShape = shape;
    d.multiArrayConstraint = c;
    return d;
}

// Speaker 0 in the first half of every chunk and speaker 1 in the second, with a short
// overlap between: the decoding, masking and segment paths all run.
std::shared_ptr<ml::MLModel> segmentationModel() {
    ml::MLModelDescription description;
    description.inputDescriptionsByName["audio"] = feature("audio", {1, 1, 160000});
    description.outputDescriptionsByName["segments"] = feature("segments", {1, kFrames, 7});
    return ml::MLModel::scripted(description, [](const ml::MLFeatureProvider&, ml::MLState*) {
        std::vector<float> scores(static_cast<size_t>(kFrames * 7), 0.0f);
        for (int64_t f = 0; f < kFrames; ++f) scores[static_cast<size_t>(f * 7 + (f < 280 ? 1 : f < 300 ? 4 : 2))] = 1.0f;
        ml::MLMultiArray out({1, kFrames, 7}, ml::MLMultiArrayDataType::float32);
        out.assignFloats(scores.data());
        return std::make_shared<ml::MLDictionaryFeatureProvider>(
            std::map<std::string, ml::MLFeatureValue>{{"segments", ml::MLFeatureValue(out)}});
    });
}

// One of two orthogonal voiceprints, by which half of the chunk the mask covers.
std::shared_ptr<ml::MLModel> embeddingModel() {
    ml::MLModelDescription description;
    description.inputDescriptionsByName["waveform"] = feature("waveform", {3, 160000});
    description.inputDescriptionsByName["mask"] = feature("mask", {3, kFrames});
    description.outputDescriptionsByName["embedding"] = feature("embedding", {1, 256});
    return ml::MLModel::scripted(description, [](const ml::MLFeatureProvider& input, ml::MLState*) {
        const auto mask = *input.featureValue("mask")->multiArrayValue();
        const bool firstHalf = mask.at({0, 10}) > 0.5;
        std::vector<float> e(256, 0.0f);
        for (size_t k = firstHalf ? 0 : 128; k < (firstHalf ? 128u : 256u); ++k) e[k] = 0.5f;
        ml::MLMultiArray out({1, 256}, ml::MLMultiArrayDataType::float32);
        out.assignFloats(e.data());
        return std::make_shared<ml::MLDictionaryFeatureProvider>(
            std::map<std::string, ml::MLFeatureValue>{{"embedding", ml::MLFeatureValue(out)}});
    });
}

void emit(const std::string& what, double value, const std::string& unit) {
    std::printf("%s\n", nlohmann::json{{"what", what}, {"value", value}, {"unit", unit}}.dump().c_str());
}

} // namespace

int main() {
    constexpr double audioSeconds = 3600.0;
    std::vector<float> audio(static_cast<size_t>(audioSeconds * 16000));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(0.2 * std::sin(0.05 * static_cast<double>(i)));

    const auto segmentation = segmentationModel();
    const auto embedding = embeddingModel();
    DiarizerManager manager;
    manager.initialize({segmentation, embedding, 0.0});

    const auto start = std::chrono::steady_clock::now();
    const auto result = manager.performCompleteDiarization(audio);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double prediction = segmentation->predictionSeconds() + embedding->predictionSeconds();
    const double host = wall - prediction;

    emit("online_diarizer_wall", wall, "s");
    emit("online_diarizer_prediction", prediction, "s");
    emit("online_diarizer_host", host, "s");
    emit("online_diarizer_host_fraction_of_audio", host / audioSeconds, "ratio");
    emit("online_diarizer_host_goal", 0.01, "ratio");
    emit("online_diarizer_segments", static_cast<double>(result.segments.size()), "count");
    emit("online_diarizer_speakers", static_cast<double>(manager.speakerManager().getSpeakerList().size()), "count");
    return host / audioSeconds < 0.01 ? 0 : 1;
}
