/*
 * Builds small Core ML bundles whose answers are plain arithmetic on the audio, so a test can work
 * out a transcript before running a recognizer. A script of items goes two ways: render turns it
 * into samples, and expect turns it into the ids, frames, durations and confidences the models
 * should give back. The level of a block passes through the front end and encoder in channel 0,
 * and the joint decodes it and compares it with the token the decoder echoes. The coding constants
 * and the confidence formula are therefore shared between both sides and must change together. The
 * real-size set keeps this decoder and vocabulary but puts a heavier front end and encoder before
 * the joint.
 */
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"

#include "tools/modelgen/ConformerEncoder.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <stdexcept>

namespace kelvane::oracle {

namespace fs = std::filesystem;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::mil::ScalarType;
using tolvek::modelgen::Arg;
using tolvek::modelgen::f32;
using tolvek::modelgen::i32;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::Var;

namespace {

// A window holds 240000 / 1280 = 187.5 blocks, rounded up to the 188 frames below. The 240160
// samples and 1501 hops in writeRealSizeFrontEnd derive from the same window length, so they have
// to follow a change here.
constexpr int windowSamples = 240000;
constexpr int windowFrames = 188;
// Ties the decoder's output and state shapes to the joint's "decoder_step" input.
constexpr int decoderWidth = 640;

// The consonant changes fastest, then the vowel, which gives 14 x 5 = 70 distinct syllables before
// they repeat: k = 15 is "de".
std::string syllable(int k) {
    static const std::string consonants = "bdfgklmnprstvz";
    static const std::string vowels = "aeiou";
    return std::string(1, consonants[static_cast<std::size_t>(k % 14)]) + vowels[static_cast<std::size_t>(k / 14 % 5)];
}

// Writes j in base 70, lowest digit first, so j = 75 gives "la" + "da". Two digits cover 4900
// values; from there a third syllable keeps the texts distinct.
std::string syllables(int j) {
    std::string text = syllable(j % 70) + syllable(j / 70 % 70);
    if (j >= 4900) text += syllable(j / 4900);
    return text;
}

// The v3 ids to which vocabulary gives fixed pieces. wordScript steps over them for all versions
// so that its scripts hold generated syllables only.
bool isSpecial(int id) { return id == 7883 || id == 7952 || id == 7948 || (id >= 8001 && id <= 8003); }

OutType boolean(std::vector<std::int64_t> shape) { return {ScalarType::bool_, std::move(shape)}; }

// ceil(length / 1280) on an int32 [1] length.
Var framesOf(ModelBuilder& b, const Var& length, const std::string& name) {
    // Adding 1279 before the floor division rounds up: 1280 samples give 1 frame, 1281 give 2, and
    // a full 240000 give 188.
    const Var sum = b.op("add", {{"x", length}, {"y", b.integer(blockSamples - 1)}}, i32({1}));
    return b.op("floor_div", {{"x", sum}, {"y", b.integer(blockSamples)}}, i32({1}), name);
}

// "mel" [1, 1, 188]: the middle sample of every block of the window.
Var blockLevels(ModelBuilder& b, const Var& audio) {
    // Adds 640 zeros so the window divides evenly into 188 blocks. The middle of the last block is
    // index 187 x 1280 + 640 = 240000, the first padded sample, so frame 187 of a window always
    // has level 0.
    const Var padded = b.op("pad", {{"x", audio}, {"pad", b.ints({0, windowFrames * blockSamples - windowSamples})}},
                            f32({1, windowFrames * blockSamples}));
    const Var blocks =
        b.op("reshape", {{"x", padded}, {"shape", b.ints({1, windowFrames, blockSamples})}}, f32({1, windowFrames, blockSamples}));
    // A block has one constant level, so reading its middle still finds the right level when the
    // window starts a little off a block boundary.
    const Var middle =
        b.op("slice_by_index",
             {{"x", blocks}, {"begin", b.ints({0, 0, blockSamples / 2})}, {"end", b.ints({1, windowFrames, blockSamples / 2 + 1})}},
             f32({1, windowFrames, 1}));
    return b.op("reshape", {{"x", middle}, {"shape", b.ints({1, 1, windowFrames})}}, f32({1, 1, windowFrames}), "mel");
}

// The levels spread into [1, H, 188] (or [1, 188, H]) with zeros beside channel 0.
Var encoderFrames(ModelBuilder& b, const Var& mel, int hidden, bool timeMajor) {
    // The pad values are before/after pairs for the trailing dimensions: the first pair adds
    // hidden - 1 zero channels after the level, the second leaves time alone. In the time-major
    // layout channels come last, so one pair is enough.
    if (!timeMajor)
        return b.op("pad", {{"x", mel}, {"pad", b.ints({0, hidden - 1, 0, 0})}}, f32({1, hidden, windowFrames}), "encoder");
    const Var column = b.op("transpose", {{"x", mel}, {"perm", b.ints({0, 2, 1})}}, f32({1, windowFrames, 1}));
    return b.op("pad", {{"x", column}, {"pad", b.ints({0, hidden - 1})}}, f32({1, windowFrames, hidden}), "encoder");
}

// A failed open leaves the stream in a failed state, so the one check after the write catches that
// as well.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace

// Token 200 with bin 3 becomes 1003 / 131072, about 0.00765. The scale is a power of two, so codes
// of this size are exact in a float and the joint recovers them by multiplying back.
float tokenLevel(int id, int durationBin) { return static_cast<float>((id * durationBins + durationBin) / codeScale); }

// Only the first block of a token carries its code; the remaining blocks hold the negative speech
// level, which the joint answers with blank. An item takes up at least one block here even if its
// span is below 1, while expect adds the span as it is, so spans must be 1 or more for the two to
// agree.
std::vector<float> render(const std::vector<Item>& script) {
    std::vector<float> samples;
    for (const auto& item : script) {
        const float head = item.id == 0 ? 0.0f : tokenLevel(item.id, item.durationBin);
        const float tail = item.id == 0 ? 0.0f : speechLevel;
        samples.insert(samples.end(), blockSamples, head);
        samples.insert(samples.end(), static_cast<std::size_t>(std::max(item.span - 1, 0)) * blockSamples, tail);
    }
    return samples;
}

// Tokens {200, 3, 4} and {201, 0, 3} with pause(2) between them give frames 0 and 6, durations 3
// and 0, and confidences 0.8 and 0.5. The confidence formula repeats the one in writeJoint.
Expectation expect(const std::vector<Item>& script) {
    Expectation expectation;
    int frame = 0;
    for (const auto& item : script) {
        if (item.id != 0) {
            expectation.ids.push_back(item.id);
            expectation.frames.push_back(frame);
            expectation.durations.push_back(item.durationBin);
            expectation.confidences.push_back(0.5f + 0.1f * static_cast<float>(item.durationBin));
        }
        // Pauses advance the clock too, although they add no token.
        frame += item.span;
    }
    return expectation;
}

// Ids below this get "<x...>" placeholder pieces and are not used by wordScript.
int firstWordStart() { return 200; }

int firstContinuation(AsrModelVersion version) { return AsrModelVersionInfo::blankId(version) / 2; }

// Fills each id from 0 to the blank's predecessor, which vocabularyJson depends on, and only then
// overwrites the fixed pieces. Word starts and continuations both count their syllables from 0, so
// ids from the two ranges can share a text and differ only in the leading word mark: id 200 is the
// mark plus "baba", the first continuation plain "baba".
TokenVocabulary vocabulary(AsrModelVersion version) {
    const int size = AsrModelVersionInfo::blankId(version);
    const int continuation = firstContinuation(version);
    TokenVocabulary pieces;
    for (int id = 0; id < size; ++id) {
        if (id < firstWordStart()) pieces[id] = "<x" + std::to_string(id) + ">";
        else if (id < continuation) pieces[id] = "\u2581" + syllables(id - firstWordStart());
        else pieces[id] = syllables(id - continuation);
    }
    pieces[0] = "<unk>";
    if (version == AsrModelVersion::v3) {
        pieces[7883] = ".";
        pieces[7952] = ",";
        pieces[7948] = "?";
        pieces[8001] = "\u2581the";
        pieces[8002] = "\u2581The";
        pieces[8003] = "\u2581\u043f\u0440\u0438";
    }
    return pieces;
}

// Ids come from two counters that only go up, so none repeats; a token equal to the last one fed
// would be answered with blank and vanish. A seed gives the same script only within one standard
// library, since the distribution's mapping is not fixed by the C++ standard.
std::vector<Item> wordScript(double seconds, AsrModelVersion version, unsigned seed) {
    std::mt19937 random(seed);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    // One block is 0.08 s, that is 1280 samples at 16 kHz.
    const int blocks = static_cast<int>(seconds / 0.08);
    int nextStart = firstWordStart();
    int nextContinuation = firstContinuation(version);
    const int lastContinuation = AsrModelVersionInfo::blankId(version) - 8;
    std::vector<Item> script;
    int used = 0;
    // A round adds at most a 6-block pause and three tokens of 7 blocks, so the script can end up
    // to 14 blocks past the target. Twelve blocks or fewer give an empty script.
    while (used < blocks - 12) {
        if (uniform(0, 9) == 0) {
            script.push_back(pause(uniform(2, 6)));
            used += script.back().span;
        }
        const int pieces = uniform(1, 3);
        for (int p = 0; p < pieces; ++p) {
            // The first piece of a word takes a word-start id and the others continuations. An id
            // with a fixed piece is replaced by the next free continuation.
            int id = p == 0 ? nextStart++ : nextContinuation++;
            while (isSpecial(id)) id = nextContinuation++;
            // Checked before the push, so word starts cannot run into the continuation range, nor
            // continuations into the ids just below the blank.
            if (nextStart >= firstContinuation(version) || nextContinuation >= lastContinuation)
                throw std::runtime_error("oracle script longer than the vocabulary allows");
            const int bin = uniform(0, durationBins - 1);
            // The span is never shorter than the bin, so a decoder that skips `bin` frames after a
            // token still lands at or before the next one. Bin 4 gives 4 to 7 blocks, bin 0 gives
            // 3 to 6.
            script.push_back({id, bin, std::max(bin, 3) + uniform(0, 3)});
            used += script.back().span;
        }
    }
    return script;
}

std::string vocabularyJson(AsrModelVersion version, bool objectForm) {
    const auto pieces = vocabulary(version);
    if (objectForm) {
        // The ordered type keeps keys in insertion order, 0, 1, 2 and so on; the plain one would
        // sort them as text, with "10" before "2".
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        for (int id = 0; id < static_cast<int>(pieces.size()); ++id) json[std::to_string(id)] = pieces.at(id);
        return json.dump();
    }
    // The array position is the token id, so the loop must run in id order without gaps.
    nlohmann::json json = nlohmann::json::array();
    for (int id = 0; id < static_cast<int>(pieces.size()); ++id) json.push_back(pieces.at(id));
    return json.dump();
}

// A fused version gets the encoder's outputs straight from this bundle, and writeModelSet then
// writes no separate encoder.
void writePreprocessor(const fs::path& bundle, AsrModelVersion version) {
    ModelBuilder b;
    const Var audio = b.input("audio_signal", MLMultiArrayDataType::float32, {1, windowSamples});
    const Var length = b.input("audio_length", MLMultiArrayDataType::int32, {1});
    const Var mel = blockLevels(b, audio);
    if (AsrModelVersionInfo::hasFusedEncoder(version)) {
        b.output(encoderFrames(b, mel, AsrModelVersionInfo::encoderHiddenSize(version), false));
        b.output(framesOf(b, length, "encoder_length"));
    } else {
        b.output(mel);
        // The length stays a sample count despite its name; writeEncoder does the division by
        // 1280.
        b.output(b.op("identity", {{"x", length}}, i32({1}), "mel_length"));
    }
    b.write(bundle);
}

// Either length input carries samples, so the same rounding up to frames works for both names.
void writeEncoder(const fs::path& bundle, AsrModelVersion version, bool timeMajor) {
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, 1, windowFrames});
    // The v3 encoder also declares an input only the preprocessor's input has.
    const Var length = b.input(version == AsrModelVersion::v3 ? "audio_length" : "mel_length", MLMultiArrayDataType::int32, {1});
    b.output(encoderFrames(b, mel, AsrModelVersionInfo::encoderHiddenSize(version), timeMajor));
    b.output(framesOf(b, length, "encoder_length"));
    b.write(bundle);
}

// The fed value is target x length, so a length of 0 feeds 0, which the joint cannot confuse with
// a token it would emit. The states grow by fixed steps to show whether they are carried along:
// three chained calls from zero leave h at 3 and c at 1.5.
void writeDecoder(const fs::path& bundle, int layers, bool timeMajor) {
    ModelBuilder b;
    const Var targets = b.input("targets", MLMultiArrayDataType::int32, {1, 1});
    const Var targetLength = b.input("target_length", MLMultiArrayDataType::int32, {1});
    const Var h = b.input("h_in", MLMultiArrayDataType::float32, {layers, 1, decoderWidth});
    const Var c = b.input("c_in", MLMultiArrayDataType::float32, {layers, 1, decoderWidth});
    const Var target = b.op("cast", {{"x", targets}, {"dtype", b.string("fp32")}}, f32({1, 1}));
    const Var count = b.op("cast", {{"x", targetLength}, {"dtype", b.string("fp32")}}, f32({1}));
    const Var fed = b.op("reshape", {{"x", b.op("mul", {{"x", target}, {"y", count}}, f32({1, 1}))}, {"shape", b.ints({1, 1, 1})}},
                         f32({1, 1, 1}));
    if (timeMajor) b.output(b.op("pad", {{"x", fed}, {"pad", b.ints({0, decoderWidth - 1})}}, f32({1, 1, decoderWidth}), "decoder"));
    else b.output(b.op("pad", {{"x", fed}, {"pad", b.ints({0, decoderWidth - 1, 0, 0})}}, f32({1, decoderWidth, 1}), "decoder"));
    b.output(b.op("add", {{"x", h}, {"y", b.scalar(1.0f)}}, f32({layers, 1, decoderWidth}), "h_out"));
    b.output(b.op("add", {{"x", c}, {"y", b.scalar(0.5f)}}, f32({layers, 1, decoderWidth}), "c_out"));
    b.write(bundle);
}

// Undoes tokenLevel: level 1003 / 131072 gives code 1003, token 200 and bin 3. If the decoder step
// holds another token, the answer is 200 with duration 3 and probability 0.8; if it holds 200, the
// answer is blank with duration 0 and 0.97.
void writeJoint(const fs::path& bundle, AsrModelVersion version, bool magnitudes) {
    const int hidden = AsrModelVersionInfo::encoderHiddenSize(version);
    const int blank = AsrModelVersionInfo::blankId(version);
    const std::vector<std::int64_t> one{1, 1, 1};
    ModelBuilder b;
    const Var encoderStep = b.input("encoder_step", MLMultiArrayDataType::float32, {1, hidden, 1});
    const Var decoderStep = b.input("decoder_step", MLMultiArrayDataType::float32, {1, decoderWidth, 1});
    const Var first = b.ints({0, 0, 0});
    const Var size = b.ints({1, 1, 1});
    Var level = b.op("slice_by_size", {{"x", encoderStep}, {"begin", first}, {"size", size}}, f32(one));
    // Without this the speech level -0.05 gives code -6554 and a blank; with it the code is 6554,
    // which is token 1310 with bin 4.
    if (magnitudes) level = b.op("abs", {{"x", level}}, f32(one));
    const Var fed = b.op("slice_by_size", {{"x", decoderStep}, {"begin", first}, {"size", size}}, f32(one));
    // The cast to int32 would truncate, so rounding comes first; a level off by less than half a
    // code step still decodes to the same token.
    const Var scaled =
        b.op("round", {{"x", b.op("mul", {{"x", level}, {"y", b.scalar(static_cast<float>(codeScale))}}, f32(one))}}, f32(one));
    const Var code = b.op("cast", {{"x", scaled}, {"dtype", b.string("int32")}}, i32(one));
    const Var token = b.op("floor_div", {{"x", code}, {"y", b.integer(durationBins)}}, i32(one));
    const Var bin = b.op("mod", {{"x", code}, {"y", b.integer(durationBins)}}, i32(one));
    const Var last = b.op("cast", {{"x", fed}, {"dtype", b.string("int32")}}, i32(one));
    const Var positive = b.op("greater", {{"x", code}, {"y", b.integer(0)}}, boolean(one));
    // Ends the emission on a frame: when a token with duration 0 keeps the decoder in place, the
    // next call sees the same code with that token as the last one and answers blank.
    const Var fresh = b.op("logical_not", {{"x", b.op("equal", {{"x", token}, {"y", last}}, boolean(one))}}, boolean(one));
    const Var emit = b.op("logical_and", {{"x", positive}, {"y", fresh}}, boolean(one));
    b.output(b.op("select", {{"cond", emit}, {"a", token}, {"b", b.integer(blank)}}, i32(one), "token_id"));
    b.output(b.op("select", {{"cond", emit}, {"a", bin}, {"b", b.integer(0)}}, i32(one), "duration"));
    const Var binLevel = b.op("cast", {{"x", bin}, {"dtype", b.string("fp32")}}, f32(one));
    const Var probability =
        b.op("add", {{"x", b.op("mul", {{"x", binLevel}, {"y", b.scalar(0.1f)}}, f32(one))}, {"y", b.scalar(0.5f)}}, f32(one));
    b.output(b.op("select", {{"cond", emit}, {"a", probability}, {"b", b.scalar(0.97f)}}, f32(one), "token_prob"));
    if (version == AsrModelVersion::v3) {
        const Var next = b.op("add", {{"x", token}, {"y", b.integer(1)}}, i32(one));
        // These ids are not masked by the emit condition, so silence gives 0 and 1 here while
        // "token_id" is the blank.
        b.output(b.op("concat", {Arg("values", std::vector<Var>{token, next}), {"axis", b.integer(2)}}, i32({1, 1, 2}), "top_k_ids"));
        // Multiplying by zero yields a tensor of the right shape from the input; adding 2 and 1
        // then makes the first candidate win at each step.
        const Var zero = b.op("mul", {{"x", level}, {"y", b.scalar(0.0f)}}, f32(one));
        const Var high = b.op("add", {{"x", zero}, {"y", b.scalar(2.0f)}}, f32(one));
        const Var low = b.op("add", {{"x", zero}, {"y", b.scalar(1.0f)}}, f32(one));
        b.output(b.op("concat", {Arg("values", std::vector<Var>{high, low}), {"axis", b.integer(2)}}, f32({1, 1, 2}), "top_k_logits"));
    }
    b.write(bundle);
}

// The folder must exist before the bundles go in. The precision only selects the encoder's file
// name, and for a fused version both encoder options have no effect.
void writeModelSet(const fs::path& folder, const SetOptions& options) {
    const AsrModelVersion version = options.version;
    fs::create_directories(folder);
    writePreprocessor(folder / ModelNames::ASR::preprocessorFile, version);
    if (!AsrModelVersionInfo::hasFusedEncoder(version))
        writeEncoder(folder / AsrModelVersionInfo::encoderFile(version, options.precision), version, options.timeMajorEncoder);
    writeDecoder(folder / AsrModelVersionInfo::decoderFile(version), AsrModelVersionInfo::decoderLayers(version),
                 options.timeMajorDecoder);
    writeJoint(folder / AsrModelVersionInfo::jointFile(version), version);
    writeText(folder / AsrModelVersionInfo::vocabularyFile(version), vocabularyJson(version, options.objectVocabulary));
}

namespace {

// Padding to 1501 x 160 = 240160 samples lets the audio split into whole hops, of which the last
// 32 samples each are dropped. The length here counts hops, not samples: 240000 / 160 + 1 = 1501.
void writeRealSizeFrontEnd(const fs::path& bundle) {
    ModelBuilder b;
    const auto audio = b.input("audio_signal", MLMultiArrayDataType::float32, {1, windowSamples});
    const auto length = b.input("audio_length", MLMultiArrayDataType::int32, {1});
    const auto padded = b.op("pad", {{"x", audio}, {"pad", b.ints({0, 160})}}, f32({1, 240160}));
    const auto hops = b.op("reshape", {{"x", padded}, {"shape", b.ints({1, 1501, 160})}}, f32({1, 1501, 160}));
    const auto bins =
        b.op("slice_by_index", {{"x", hops}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 1501, 128})}}, f32({1, 1501, 128}));
    b.output(b.op("transpose", {{"x", bins}, {"perm", b.ints({0, 2, 1})}}, f32({1, 128, 1501}), "mel"));
    const auto hopsOf = b.op("floor_div", {{"x", length}, {"y", b.integer(160)}}, i32({1}));
    b.output(b.op("add", {{"x", hopsOf}, {"y", b.integer(1)}}, i32({1}), "mel_length"));
    b.write(bundle);
}

} // namespace

void writeRealSizeModelSet(const fs::path& folder, int layers) {
    writeModelSet(folder, {});
    // Clears the three small bundles before their replacements are written under the same names;
    // the decoder and vocabulary of the default v3 set stay.
    for (const auto& name : {ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile, ModelNames::ASR::jointV3File})
        fs::remove_all(folder / name);
    writeRealSizeFrontEnd(folder / ModelNames::ASR::preprocessorFile);
    // The generated encoder's output does not follow the level coding and may be negative, so the
    // joint has to read magnitudes to emit tokens.
    writeJoint(folder / ModelNames::ASR::jointV3File, AsrModelVersion::v3, true);
    tolvek::modelgen::ConformerEncoderConfig config;
    config.layers = layers;
    ModelBuilder encoder;
    tolvek::modelgen::buildConformerEncoder(encoder, config);
    encoder.write(folder / ModelNames::ASR::encoderFile);
}

} // namespace kelvane::oracle
