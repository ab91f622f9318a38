/*
 * Builds a small model bundle whose outputs can be worked out by hand, and computes the same
 * probabilities in plain C++. Two weight tables carry the arithmetic: one averages mel frames into
 * output frames, the other averages mel bands into speaker columns. The bundle writer stores them
 * as graph constants and the expected-value function multiplies with them directly, so a change to
 * either table moves both sides together. A caller must therefore pass the same geometry to both.
 */
#include "tests/speech/Diarizer/LS-EEND/support/LseendFixture.h"

#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kelvane::testing {

using namespace tolvek::modelgen;

namespace {

// Row f of the frame-averaging matrix covers mel frames [f × sub, (f + 1) × sub).
std::vector<float> frameWeights(const LSEENDMetadata& g) {
    const std::int64_t frames = g.melFrames();
    std::vector<float> w(static_cast<std::size_t>(g.chunkSize * frames), 0.0f);
    for (std::int64_t f = 0; f < g.chunkSize; ++f) {
        // hi stops at the last mel frame, so a short final row divides by the frames it really has
        // and its weights still sum to 1. A row starting at or past the end stays zero.
        const std::int64_t lo = f * g.subsampling, hi = std::min(frames, lo + g.subsampling);
        for (std::int64_t t = lo; t < hi; ++t) w[static_cast<std::size_t>(f * frames + t)] = 1.0f / static_cast<float>(hi - lo);
    }
    return w;
}

// Column s averages the mel bands [s × nMels / S, (s + 1) × nMels / S).
std::vector<float> bandWeights(const LSEENDMetadata& g) {
    std::vector<float> w(static_cast<std::size_t>(g.nMels * g.maxSpeakers), 0.0f);
    for (std::int64_t s = 0; s < g.maxSpeakers; ++s) {
        // Integer division spreads the remainder: 23 bands over 3 speakers give [0, 7), [7, 15)
        // and [15, 23), with weights 1/7, 1/8 and 1/8. With more speakers than bands a range could
        // be empty, so lo + 1 grants it one band.
        const std::int64_t lo = s * g.nMels / g.maxSpeakers, hi = std::max(lo + 1, (s + 1) * g.nMels / g.maxSpeakers);
        for (std::int64_t m = lo; m < hi && m < g.nMels; ++m)
            w[static_cast<std::size_t>(m * g.maxSpeakers + s)] = 1.0f / static_cast<float>(std::min(hi, g.nMels) - lo);
    }
    return w;
}

} // namespace

LSEENDMetadata lseendGeometry() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    // Has to agree with the values below: hop 160 × subsampling 10 / 16000 Hz = 0.1 s.
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 3;
    m.sampleRate = 16000;
    m.maxNspks = 4;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 16;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

std::string lseendConfigJson(const LSEENDMetadata& g) {
    // The float duration is widened to double, so 0.1f is written as 0.10000000149011612 and
    // narrows back to the same float.
    nlohmann::json j = {
        {"chunk_size", g.chunkSize},     {"frame_duration_seconds", g.frameDurationSeconds},
        {"max_speakers", g.maxSpeakers}, {"sample_rate", g.sampleRate},
        {"max_nspks", g.maxNspks},       {"hop_length", g.hopLength},
        {"win_length", g.winLength},     {"n_mels", g.nMels},
        {"context_size", g.contextSize}, {"subsampling", g.subsampling},
        {"conv_delay", g.convDelay},     {"n_units", g.nUnits},
        {"n_heads", g.nHeads},           {"enc_n_layers", g.encNLayers},
        {"dec_n_layers", g.decNLayers},  {"conv_kernel_size", g.convKernelSize},
    };
    return j.dump();
}

std::filesystem::path writeLseendBundle(const std::filesystem::path& dir, const std::string& name, const LSEENDMetadata& g,
                                        const LseendBundleOptions& options) {
    ModelBuilder b;
    const auto f32 = MLMultiArrayDataType::float32;
    const std::int64_t h = g.headDim(), frames = g.melFrames();
    const Var features = b.input("features", f32, {1, frames, g.nMels});
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states = {
        {"enc_kv", {g.encNLayers, 1, g.nHeads, h, h}},
        {"enc_scale", {g.encNLayers, 1}},
        {"enc_conv_cache", {g.encNLayers, 1, g.convKernelSize, g.nUnits}},
        {"cnn_window", {1, g.nUnits, 2 * g.convDelay}},
        {"dec_kv", {g.decNLayers, g.maxNspks, g.nHeads, h, h}},
        {"dec_scale", {g.decNLayers, 1}},
    };
    // Kept in the order of states, because the output loop pairs the two lists by index.
    std::vector<Var> stateInputs;
    for (const auto& [stateName, shape] : states) stateInputs.push_back(b.input(stateName, f32, shape));
    // Declared so that the model accepts a mask; no op reads it, so the probabilities do not
    // depend on it.
    b.input("valid_mask", f32, {g.chunkSize});

    const Var bands = b.op("matmul", {{"x", features}, {"y", b.constant(bandWeights(g), {g.nMels, g.maxSpeakers})}},
                           OutType{ScalarType::fp32, {1, frames, g.maxSpeakers}});
    // linear works on the last axis, so mel frames move there for the averaging and the result is
    // transposed back to frame-major order.
    const Var bySpeaker =
        b.op("transpose", {{"x", bands}, {"perm", b.ints({0, 2, 1})}}, OutType{ScalarType::fp32, {1, g.maxSpeakers, frames}});
    const Var means = b.op("linear", {{"x", bySpeaker}, {"weight", b.constant(frameWeights(g), {g.chunkSize, frames})}},
                           OutType{ScalarType::fp32, {1, g.maxSpeakers, g.chunkSize}});
    const Var byFrame =
        b.op("transpose", {{"x", means}, {"perm", b.ints({0, 2, 1})}}, OutType{ScalarType::fp32, {1, g.chunkSize, g.maxSpeakers}});
    b.output(b.op("sigmoid", {{"x", byFrame}}, OutType{ScalarType::fp32, {1, g.chunkSize, g.maxSpeakers}}, "probs"));
    // Adding 1 makes state feedback countable: a state that starts at 0 and is fed back reads 3
    // after three blocks.
    for (std::size_t i = 0; i < states.size(); ++i)
        b.output(b.op("add", {{"x", stateInputs[i]}, {"y", b.scalar(1.0f)}}, OutType{ScalarType::fp32, states[i].second},
                      states[i].first + "_new"));

    // omitConfig wins over configText and configKey.
    if (options.omitConfig) b.omitCreatorDefined();
    else b.setCreatorDefined(options.configKey, options.configText.value_or(lseendConfigJson(g)));
    const auto path = dir / (name + ".mlmodelc");
    b.write(path);
    return path;
}

std::vector<float> lseendExpectedProbs(const LSEENDMetadata& g, const std::vector<float>& mel) {
    const auto time = frameWeights(g), band = bandWeights(g);
    const std::int64_t frames = g.melFrames();
    std::vector<float> out;
    for (std::int64_t f = 0; f < g.chunkSize; ++f) {
        for (std::int64_t s = 0; s < g.maxSpeakers; ++s) {
            // Summed in double, unlike the fp32 graph, so compare results with a tolerance.
            double sum = 0.0;
            for (std::int64_t t = 0; t < frames; ++t)
                for (std::int64_t m = 0; m < g.nMels; ++m)
                    sum += double(time[static_cast<std::size_t>(f * frames + t)]) *
                           band[static_cast<std::size_t>(m * g.maxSpeakers + s)] * mel[static_cast<std::size_t>(t * g.nMels + m)];
            out.push_back(static_cast<float>(1.0 / (1.0 + std::exp(-sum))));
        }
    }
    return out;
}

} // namespace kelvane::testing
