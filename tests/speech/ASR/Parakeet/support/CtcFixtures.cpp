/*
 * Makes a small CTC model pair whose scores can be recomputed in plain C++. The mel program picks
 * evenly spaced audio samples as features, and the encoder program applies one linear layer to
 * them; windowScores repeats that arithmetic, and both sides take their constants from weights()
 * and biases(). The vocabulary and tokenizer texts are likewise derived from the one list in
 * tokens(). Tests can write all of it to a folder, or skip the programs with scriptedModels, which
 * returns given scores whatever the audio.
 */
#include "tests/speech/ASR/Parakeet/support/CtcFixtures.h"

#include "platform/ml/Float16.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvane::ctcfixture {

namespace fs = std::filesystem;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::mil::ScalarType;
using tolvek::modelgen::f32;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::Var;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Checking after the write also catches a file that could not be opened, since writing to such
    // a stream fails.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The options vary the input's rank and type and the presence of a length output. The feature
// arithmetic in between is the same for all of them, so windowScores can predict each variant.
ModelBuilder melProgram(const MelOptions& options) {
    ModelBuilder b;
    const std::vector<std::int64_t> audioShape =
        options.flatAudio ? std::vector<std::int64_t>{windowSamples} : std::vector<std::int64_t>{1, windowSamples};
    Var audio = b.input("audio", options.halfAudio ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32, audioShape);
    const Var length = b.input("audio_length", MLMultiArrayDataType::int32, {1});
    // Half audio is widened before anything else, so the later steps deal with float32 alone. What
    // the input lost by rounding stays lost.
    if (options.halfAudio) audio = b.op("cast", {{"x", audio}, {"dtype", b.string("fp32")}}, f32(audioShape));
    if (options.flatAudio) audio = b.op("reshape", {{"x", audio}, {"shape", b.ints({1, windowSamples})}}, f32({1, windowSamples}));
    const int padded = windowFrames * blockSamples;
    // The last block may run past the window, so the audio is filled up at its end to whole
    // blocks. The pad list holds a before and after pair for each axis.
    const Var whole = b.op("pad", {{"x", audio}, {"pad", b.ints({0, 0, 0, padded - windowSamples})}}, f32({1, padded}));
    // Splits each block into featuresPerFrame groups of featureSpacing samples. The element counts
    // must match, so blockSamples has to equal featuresPerFrame * featureSpacing.
    const Var blocks = b.op("reshape", {{"x", whole}, {"shape", b.ints({1, windowFrames, featuresPerFrame, featureSpacing})}},
                            f32({1, windowFrames, featuresPerFrame, featureSpacing}));
    // Keeps the first sample of each group, so feature f of frame t is sample t * blockSamples + f
    // * featureSpacing, the index windowScores uses.
    const Var picked = b.op("slice_by_index",
                            {{"x", blocks}, {"begin", b.ints({0, 0, 0, 0})}, {"end", b.ints({1, windowFrames, featuresPerFrame, 1})}},
                            f32({1, windowFrames, featuresPerFrame, 1}));
    const Var frames = b.op("reshape", {{"x", picked}, {"shape", b.ints({1, windowFrames, featuresPerFrame})}},
                            f32({1, windowFrames, featuresPerFrame}));
    // Swaps to features before frames, the layout the encoder's input declares.
    b.output(b.op("transpose", {{"x", frames}, {"perm", b.ints({0, 2, 1})}}, f32({1, featuresPerFrame, windowFrames}),
                  "melspectrogram_features"));
    if (options.melLengthOutput) {
        // Adding blockSamples - 1 before the floor division rounds up: one sample more than a full
        // block counts as 2 frames, and a length of 0 stays 0. Without this output the audio
        // length has no effect on the results.
        const Var sum = b.op("add", {{"x", length}, {"y", b.integer(blockSamples - 1)}}, OutType{ScalarType::int32, {1}});
        b.output(b.op("floor_div", {{"x", sum}, {"y", b.integer(blockSamples)}}, OutType{ScalarType::int32, {1}}, "mel_length"));
    }
    return b;
}

ModelBuilder encoderProgram(const EncoderOptions& options) {
    ModelBuilder b;
    const Var features = b.input("melspectrogram_features", MLMultiArrayDataType::float32, {1, featuresPerFrame, windowFrames});
    // This input and the next are declared but feed no operation, so their values do not change
    // the scores.
    b.input("mel_length", MLMultiArrayDataType::int32, {1});
    b.input("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1});
    // The linear operation works on the last axis, so the features have to come last.
    const Var frames = b.op("transpose", {{"x", features}, {"perm", b.ints({0, 2, 1})}}, f32({1, windowFrames, featuresPerFrame}));
    // Row-major by class, so the weight of class v and feature f is at v * featuresPerFrame + f;
    // windowScores reads the list in the same way.
    const Var w = b.constant(weights(), {classes, featuresPerFrame});
    const Var bias = b.constant(biases(), {classes});
    Var head = b.op("linear", {{"x", frames}, {"weight", w}, {"bias", bias}}, f32({1, windowFrames, classes}));
    std::string name = "ctc_head_raw_output";
    // The choice of head changes the output's name along with its values: raw scores keep one
    // name, and both normalized forms share the other.
    if (options.head == EncoderOptions::Head::probabilities) {
        head = b.op("softmax", {{"x", head}, {"axis", b.integer(-1)}}, f32({1, windowFrames, classes}));
        name = "ctc_head_output";
    } else if (options.head == EncoderOptions::Head::logProbabilities) {
        head = b.op("log_softmax", {{"x", head}, {"axis", b.integer(-1)}}, f32({1, windowFrames, classes}));
        name = "ctc_head_output";
    }
    std::vector<std::int64_t> shape{1, windowFrames, classes};
    // Comes after the softmax, whose axis -1 must still be the classes. The reshape then puts in
    // an axis of size 1 without moving any data.
    if (options.classMajor) {
        head = b.op("transpose", {{"x", head}, {"perm", b.ints({0, 2, 1})}}, f32({1, classes, windowFrames}));
        shape = {1, classes, 1, windowFrames};
        head = b.op("reshape", {{"x", head}, {"shape", b.ints({1, classes, 1, windowFrames})}}, f32(shape));
    }
    const ScalarType type = options.half ? ScalarType::fp16 : ScalarType::fp32;
    // The identity gives the result its final name and shape, whichever branches ran before.
    b.output(b.op("identity", {{"x", head}}, OutType{type, shape}, name), options.paddedRows);
    return b;
}

std::vector<float> pseudoRandom(std::size_t count, std::uint64_t seed, float lo, float hi) {
    return tolvek::modelgen::Random(seed).uniform(count, lo, hi);
}

} // namespace

const std::vector<float>& weights() {
    // Computed once, from a fixed seed, so the model's constants and the expected scores agree in
    // every run.
    static const std::vector<float> values = pseudoRandom(static_cast<std::size_t>(classes * featuresPerFrame), 35, -4.0f, 4.0f);
    return values;
}

const std::vector<float>& biases() {
    static const std::vector<float> values = pseudoRandom(classes, 36, -1.0f, 1.0f);
    return values;
}

// Returns the raw scores by frame and class, before any softmax, for one window. A `count` shorter
// or longer than the window is fine.
std::vector<std::vector<float>> windowScores(const float* samples, std::size_t count, bool halfAudio) {
    const auto sample = [&](std::size_t index) {
        // Samples past the given audio or past the window count as zero, matching the padding in
        // the mel program.
        if (index >= count || index >= static_cast<std::size_t>(windowSamples)) return 0.0f;
        // The trip through half precision repeats the rounding that a float16 audio input
        // undergoes.
        return halfAudio ? tolvek::ml::halfToFloat(tolvek::ml::floatToHalf(samples[index])) : samples[index];
    };
    std::vector<std::vector<float>> rows(windowFrames, std::vector<float>(classes));
    for (int t = 0; t < windowFrames; ++t) {
        for (int v = 0; v < classes; ++v) {
            // Summed in double and rounded once at the end, so the last bits may differ from a
            // model that works in float32.
            double sum = biases()[static_cast<std::size_t>(v)];
            for (int f = 0; f < featuresPerFrame; ++f)
                sum += static_cast<double>(weights()[static_cast<std::size_t>(v * featuresPerFrame + f)]) *
                       sample(static_cast<std::size_t>(t * blockSamples + f * featureSpacing));
            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] = static_cast<float>(sum);
        }
    }
    return rows;
}

void writeMelSpectrogram(const fs::path& bundle, const MelOptions& options) { melProgram(options).write(bundle); }
void writeAudioEncoder(const fs::path& bundle, const EncoderOptions& options) { encoderProgram(options).write(bundle); }
// The package forms take the default options.
void writeMelSpectrogramPackage(const fs::path& package) { melProgram({}).writePackage(package); }
void writeAudioEncoderPackage(const fs::path& package) { encoderProgram({}).writePackage(package); }

// The position in the list is the token's id: 0 is "<unk>", 1 the word mark, 2 to 27 the letters
// (so "c" is 4), and 28 to 31 the longer pieces. Inserting an entry shifts every later id in all
// the tables made from it.
const std::vector<std::string>& tokens() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> result{"<unk>", "\u2581"};
        for (char c = 'a'; c <= 'z'; ++c) result.emplace_back(1, c);
        for (const char* piece : {"\u2581k", "el", "\u2581kel", "van"}) result.emplace_back(piece);
        return result;
    }();
    return texts;
}

std::string vocabularyJson() {
    // The ordered type keeps insertion order, so the ids stand in the file in rising order.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (std::size_t id = 0; id < tokens().size(); ++id) json[std::to_string(id)] = tokens()[id];
    return json.dump();
}

std::string tokenizerJson() {
    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    // The reverse of vocabularyJson, from text to id. The texts are keys here, so they must all
    // differ.
    for (std::size_t id = 0; id < tokens().size(); ++id) vocab[tokens()[id]] = id;
    nlohmann::ordered_json json = {
        {"version", "1.0"},
        {"added_tokens", nlohmann::ordered_json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}}})},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"\u2581 k", "e l", "\u2581k el", "v a", "va n"}}}},
    };
    return json.dump();
}

void writeModelFolder(const fs::path& folder, const MelOptions& mel, const EncoderOptions& encoder) {
    // Accepts a folder that already exists.
    fs::create_directories(folder);
    writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", mel);
    writeAudioEncoder(folder / "AudioEncoder.mlmodelc", encoder);
    writeText(folder / "vocab.json", vocabularyJson());
    writeText(folder / "tokenizer.json", tokenizerJson());
}

// Gives relative path and content of each regular file, so two folders can be compared with a
// plain ==, wherever they lie.
std::vector<std::pair<std::string, std::string>> filesBelow(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        files.emplace_back(fs::relative(entry.path(), folder).generic_string(), content.str());
    }
    // Directory iteration has no fixed order, so the sort is what makes two listings comparable.
    std::sort(files.begin(), files.end());
    return files;
}

namespace ml = tolvek::ml;

ml::MLFeatureDescription arrayFeature(const std::string& name, ml::MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    ml::MLFeatureDescription feature;
    feature.name = name;
    ml::MLMultiArrayConstraint constraint;
    constraint.shape = shape;
    // The default shape repeats the fixed shape.
    constraint.defaultShape = shape;
    constraint.dataType = type;
    feature.multiArrayConstraint = constraint;
    return feature;
}

// Describes inputs alone, entering each one by name and in the order given; outputs stay
// undescribed.
ml::MLModelDescription describe(const std::vector<ml::MLFeatureDescription>& inputs) {
    ml::MLModelDescription description;
    for (const auto& input : inputs) {
        description.inputDescriptionsByName[input.name] = input;
        description.inputOrder.push_back(input.name);
    }
    return description;
}

// The ids and texts of vocabularyJson, without going through a file.
CtcVocabulary vocabulary() {
    CtcVocabulary entries;
    for (std::size_t id = 0; id < tokens().size(); ++id) entries[static_cast<std::int64_t>(id)] = tokens()[id];
    return entries;
}

// Each row needs at least `classes` scores, as it is indexed without a check. The number of rows
// sets the frame count, which need not be windowFrames.
CtcModels scriptedModels(const std::vector<std::vector<float>>& rawScores) {
    const auto frames = static_cast<std::int64_t>(rawScores.size());
    // Never filled, because the scripted encoder below ignores its inputs; it is there so that the
    // mel model has an output to hand over.
    ml::MLMultiArray features({1, featuresPerFrame, frames}, MLMultiArrayDataType::float32);
    ml::MLMultiArray head({1, frames, classes}, MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t v = 0; v < classes; ++v) {
            // The flat index counts class by class within a frame, following the shape {1, frames,
            // classes}.
            head.set(t * classes + v, rawScores[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)]);
        }
    }
    const auto mel = ml::MLModel::scripted(describe({arrayFeature("audio", MLMultiArrayDataType::float32, {1, windowSamples}),
                                                     arrayFeature("audio_length", MLMultiArrayDataType::int32, {1})}),
                                           [features](const ml::MLFeatureProvider&, ml::MLState*) {
                                               return std::make_shared<ml::MLDictionaryFeatureProvider>(
                                                   ml::MLDictionaryFeatureProvider::of({{"melspectrogram_features", features}}));
                                           });
    const auto encoder = ml::MLModel::scripted(describe({arrayFeature("mel_length", MLMultiArrayDataType::int32, {1})}),
                                               [head](const ml::MLFeatureProvider&, ml::MLState*) {
                                                   // Uses the output name that encoderProgram gives its
                                                   // raw head, so the scores are presented as not yet
                                                   // normalized.
                                                   return std::make_shared<ml::MLDictionaryFeatureProvider>(
                                                       ml::MLDictionaryFeatureProvider::of({{"ctc_head_raw_output", head}}));
                                               });
    return CtcModels(mel, encoder, CtcModels::defaultConfiguration(), vocabulary(), CtcModelVariant::ctc110m);
}

} // namespace kelvane::ctcfixture
