/*
 * Writes small Core ML models that stand in for the Inflect encoder and synthesizers, with outputs
 * simple enough to compute by hand. The encoder gives masked ramps as statistics and looks up each
 * id's log duration in a table; each synthesizer repeats the scaled first latent channel 256 times
 * per frame. The public functions write a whole model folder, or return the same ramps as plain
 * vectors for building expected values. Models and vectors share their start and step constants,
 * so a change to a ramp's formula has to be made in both.
 */
#include "InflectFixtures.h"

#include "speech/TTS/Inflect/InflectConstants.h"
#include "tools/modelgen/ModelBuilder.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t tokens = InflectConstants::encoderTokens;

// Matches the masked ramp of the encoder model. The ramp runs on over the whole array and does not
// restart per channel, while the first n of each 512 positions are kept: with n = 5, index 512
// holds start + 512 × step, but index 517 is 0 because 517 % 512 = 5.
std::vector<float> rampValues(std::size_t count, float start, float step, std::size_t n) {
    std::vector<float> values(count);
    for (std::size_t k = 0; k < count; ++k)
        values[k] = k % static_cast<std::size_t>(tokens) < n
                        ? static_cast<float>(static_cast<double>(start) + static_cast<double>(k) * step)
                        : 0.0f;
    return values;
}

void writeEncoder(const fs::path& bundle, std::int64_t channels, const InflectFixtureOptions& options) {
    ModelBuilder b;
    const Var ids = b.input("tokens", MLMultiArrayDataType::int32, {1, tokens});
    const Var mask = b.input("x_mask", MLMultiArrayDataType::float32, {1, 1, tokens});
    const std::vector<std::int64_t> statShape{1, channels, tokens};
    const auto statistic = [&](float start, float step, const std::string& name) {
        const Var masked = b.op("mul", {{"x", b.ramp(statShape, start, step)}, {"y", mask}}, f32(statShape));
        // The identity step gives the output its fixed name and the float type under test, while
        // the calculation before it stays in fp32.
        b.output(b.op("identity", {{"x", masked}}, OutType{options.encoderOutputType, statShape}, name));
    };
    statistic(fixtureMeanStart, fixtureMeanStep, "m_p");
    statistic(fixtureLogScaleStart, fixtureLogScaleStep, "logs_p");

    // One entry per symbol id, 178 in all, so gather can turn each token straight into its log
    // duration. Ids without an override take the common value, and `at` throws on an id outside
    // the table.
    std::vector<float> table(178, options.logw);
    for (const auto& [id, value] : options.logwById) table.at(static_cast<std::size_t>(id)) = value;
    const Var perId = b.op("gather", {{"x", b.constant(table, {178})}, {"indices", ids}, {"axis", b.integer(0)}}, f32({1, tokens}));
    Var logw = b.op("reshape", {{"x", perId}, {"shape", b.ints({1, 1, static_cast<std::int32_t>(tokens)})}}, f32({1, 1, tokens}));
    std::int64_t width = tokens;
    if (options.shortLogw) {
        width = 4;
        logw = b.op("slice_by_size", {{"x", logw}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 4})}}, f32({1, 1, width}));
    }
    b.output(b.op("identity", {{"x", logw}}, OutType{options.encoderOutputType, {1, 1, width}}, "logw"));
    b.write(bundle);
}

void writeSynthesizer(const fs::path& bundle, std::int64_t channels, std::int64_t frames, bool faulty) {
    ModelBuilder b;
    const std::int32_t f = static_cast<std::int32_t>(frames);
    const Var latent = b.input("z_p", MLMultiArrayDataType::float32, {1, channels, frames});
    const Var mask = b.input("y_mask", MLMultiArrayDataType::float32, {1, 1, frames});
    const Var first =
        b.op("slice_by_size", {{"x", latent}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, f})}}, f32({1, 1, frames}));
    const Var masked = b.op("mul", {{"x", first}, {"y", mask}}, f32({1, 1, frames}));
    // Frames are turned into a column before tiling so that each value is repeated 256 times in a
    // row. Tiling the flat row would repeat the whole sequence instead.
    const Var column = b.op("reshape", {{"x", masked}, {"shape", b.ints({1, f, 1})}}, f32({1, frames, 1}));
    const Var tiled = b.op("tile", {{"x", column}, {"reps", b.ints({1, 1, 256})}}, f32({1, frames, 256}));
    Var samples = b.op("mul", {{"x", tiled}, {"y", b.scalar(fixtureAudioGain)}}, f32({1, frames, 256}));
    if (faulty) {
        // The pattern has a frame dimension of 1 and so is broadcast to each frame; its zeros
        // leave the other samples as they were.
        std::vector<float> pattern(256, 0.0f);
        pattern[130] = std::numeric_limits<float>::quiet_NaN();
        pattern[140] = std::numeric_limits<float>::infinity();
        pattern[150] = -std::numeric_limits<float>::infinity();
        samples = b.op("add", {{"x", samples}, {"y", b.constant(pattern, {1, 1, 256})}}, f32({1, frames, 256}));
    }
    b.output(b.op("reshape", {{"x", samples}, {"shape", b.ints({1, f * 256})}}, f32({1, frames * 256}), "audio"));
    b.write(bundle);
}

} // namespace

void writeInflectFolder(const fs::path& folder, InflectVariant variant, const InflectFixtureOptions& options) {
    fs::create_directories(folder);
    const std::int64_t channels = InflectConstants::interChannels(variant);
    writeEncoder(folder / "encoder.mlmodelc", channels, options);
    for (const std::int64_t frames : InflectConstants::frameBuckets)
        writeSynthesizer(folder / ("synthesizer_f" + std::to_string(frames) + ".mlmodelc"), channels, frames, options.faultySamples);
}

// n must be the number of ids passed to the encoder, blanks included, or the zeroed positions will
// not line up with its mask.
std::vector<float> fixtureMeans(InflectVariant variant, std::size_t n) {
    return rampValues(static_cast<std::size_t>(InflectConstants::interChannels(variant) * tokens), fixtureMeanStart, fixtureMeanStep,
                      n);
}

std::vector<float> fixtureLogScales(InflectVariant variant, std::size_t n) {
    return rampValues(static_cast<std::size_t>(InflectConstants::interChannels(variant) * tokens), fixtureLogScaleStart,
                      fixtureLogScaleStep, n);
}

} // namespace kelvane::testing
