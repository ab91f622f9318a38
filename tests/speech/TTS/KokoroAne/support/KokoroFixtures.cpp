/*
 * Builds a tiny synthetic Kokoro repository on disk: seven small models, a vocabulary, a voice
 * pack and, for Mandarin, the extra G2P files. The models do plain arithmetic on the token ids, so
 * a test can work out frame counts and samples by hand. Ids become durations and features, the
 * durations stretch the features into frames, and the frames become audio, with each stage's
 * output names and shapes fitting the inputs of later stages. Options bend single stages to
 * provoke failures. folderResources then presents such a folder through the callbacks a manager
 * uses to obtain its assets.
 */
#include "KokoroFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "tests/speech/TTS/Mandarin/support/MandarinFixtures.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

using Shape = std::vector<std::int64_t>;

// Both widths appear in the declared inputs of several stages, so a change here reaches the
// producer and the consumers together. They are kept small because the values only have to be
// traceable.
constexpr std::int64_t bertWidth = 4; // bert_dur and d channels
constexpr std::int64_t textWidth = 3; // t_en and asr channels

OutType f16(Shape shape) { return OutType{ScalarType::fp16, std::move(shape)}; }

// Fixed dimensions except those listed as open (1 ... unbounded).
ShapeFlex openAt(const Shape& shape, const std::vector<std::size_t>& open) {
    ShapeFlex flex;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const bool isOpen = std::find(open.begin(), open.end(), k) != open.end();
        // A range is a lowest and highest size, with -1 for no upper limit. Shape {1, 8} with axis
        // 1 open gives {1, 1} and {1, -1}, so the 8 remains only as the nominal size.
        flex.ranges.push_back(isOpen ? std::pair<std::int64_t, std::int64_t>{1, -1} : std::pair{shape[k], shape[k]});
    }
    return flex;
}

Var toF32(ModelBuilder& b, const Var& x, Shape shape) {
    return b.op("cast", {{"x", x}, {"dtype", b.string("fp32")}}, f32(std::move(shape)));
}
Var toF16(ModelBuilder& b, const Var& x, Shape shape) {
    return b.op("cast", {{"x", x}, {"dtype", b.string("fp16")}}, f16(std::move(shape)));
}
// The result is declared fp32 whatever the operands are, so callers cast float16 or int32 inputs
// with toF32 first.
Var binary(ModelBuilder& b, const std::string& op, const Var& x, const Var& y, Shape shape) {
    return b.op(op, {{"x", x}, {"y", y}}, f32(std::move(shape)));
}
// The two shapes play different parts: in `to`, -1 asks the operation to infer that dimension,
// while in `shape` it marks the dimension as open in the declared type. The element type is
// carried over, so this also serves the int32 durations.
Var reshape(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& to, Shape shape) {
    return b.op("reshape", {{"x", x}, {"shape", b.ints(to)}}, OutType{x.type, std::move(shape)});
}
// Reduced axes stay as size 1, which lets the mean broadcast against the original layout or be
// reshaped without losing track of the axes.
Var meanOver(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& axes, Shape shape) {
    return b.op("reduce_mean", {{"x", x}, {"axes", b.ints(axes)}, {"keep_dims", b.boolean(true)}}, f32(std::move(shape)));
}
Var tile(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& reps, Shape shape) {
    return b.op("tile", {{"x", x}, {"reps", b.ints(reps)}}, f32(std::move(shape)));
}
// The identity operation gives the value its public output name, so a value that is also used
// inside the model, as F0 is in the prosody stage, can still be exported.
void output(ModelBuilder& b, const Var& x, const std::string& name, const KokoroFixtureOptions& options) {
    b.output(b.op("identity", {{"x", x}}, OutType{x.type, x.shape}, name), options.paddedOutputs);
}
std::vector<float> ramp(std::size_t count, float start, float step) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = start + step * static_cast<float>(i);
    return values;
}

// Each stage writer starts from this builder, so the marker option applies to all seven models
// alike.
ModelBuilder builder(const KokoroFixtureOptions& options) {
    ModelBuilder b;
    b.setFlexibleShapeMarker(options.flexibleShapeMarker);
    return b;
}

void writeAlbert(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var ids = b.input("input_ids", MLMultiArrayDataType::int32, {1, 8}, openAt({1, 8}, {1}));
    const Var mask = b.input("attention_mask", MLMultiArrayDataType::int32, {1, 8}, openAt({1, 8}, {1}));
    // Masked positions become 0 before the features are formed. The product is then cast, because
    // the multiplication that follows declares an fp32 result.
    const Var masked = toF32(b, b.op("mul", {{"x", ids}, {"y", mask}}, OutType{ScalarType::int32, {1, -1}}), {1, -1});
    const Var column = reshape(b, masked, {1, -1, 1}, {1, -1, 1});
    // Each id is spread over four channels as 1, 2, 3 and 4 times itself: id 6 gives 6, 12, 18,
    // 24.
    output(b, binary(b, "mul", column, b.constant(ramp(bertWidth, 1.0f, 1.0f), {1, 1, bertWidth}), {1, -1, bertWidth}), "bert_dur",
           options);
    b.write(bundle);
}

void writePostAlbert(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var bert = b.input("bert_dur", MLMultiArrayDataType::float16, {1, 8, bertWidth}, openAt({1, 8, bertWidth}, {1}));
    const Var ids = b.input("input_ids", MLMultiArrayDataType::int32, {1, 8}, openAt({1, 8}, {1}));
    const Var style = b.input("style_s", MLMultiArrayDataType::float16, {1, 128});
    const Var speed = b.input("speed", MLMultiArrayDataType::float16, {1});
    // Declared so that the model accepts the input; the result does not depend on it. Other stages
    // declare inputs in the same way without keeping the returned value.
    b.input("attention_mask", MLMultiArrayDataType::int32, {1, 8}, openAt({1, 8}, {1}));
    const Var idValues = toF32(b, ids, {1, -1});
    Var duration;
    if (options.postAlbert == PostAlbertKind::nonFinite) {
        // A boundary id of 0 gives 0 / 0, which is NaN. Any other id gives about 1e20, finite in
        // fp32 but far beyond a 32-bit integer. One sequence therefore exercises both kinds of
        // unusable duration.
        duration = binary(b, "real_div", binary(b, "mul", idValues, b.scalar(1e20f), {1, -1}), idValues, {1, -1});
    } else {
        // The duration is the id divided by the speed, so id 6 lasts 6 frames at speed 1 and 3 at
        // speed 2. Boundary ids come out as 0 here; expectedFrames counts them as one frame.
        duration = binary(b, "real_div", idValues, toF32(b, speed, {1}), {1, -1});
    }
    output(b, reshape(b, duration, {-1}, {-1}), "duration", options);
    // The style shifts every feature, so a wrong style row changes the audio.
    const Var styleMean = reshape(b, meanOver(b, toF32(b, style, {1, 128}), {1}, {1, 1}), {1, 1, 1}, {1, 1, 1});
    const Var bert32 = toF32(b, bert, {1, -1, bertWidth});
    // styleMean has shape {1, 1, 1}, so the one number is added to every token and channel.
    output(b, binary(b, "add", bert32, styleMean, {1, -1, bertWidth}), "d", options);
    const Var row = reshape(b, idValues, {1, 1, -1}, {1, 1, -1});
    // The factors 0.5, 1 and 1.5 average to 1, so id 6 becomes 3, 6, 9 and the channel mean taken
    // in the vocoder stage returns 6.
    output(b,
           toF16(b, binary(b, "mul", row, b.constant(ramp(textWidth, 0.5f, 0.5f), {1, textWidth, 1}), {1, textWidth, -1}),
                 {1, textWidth, -1}),
           "t_en", options);
    b.write(bundle);
}

void writeAlignment(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var durations = b.input("pred_dur", MLMultiArrayDataType::int32, {1, 8}, openAt({1, 8}, {1}));
    const Var d = b.input("d", MLMultiArrayDataType::float16, {1, 8, bertWidth}, openAt({1, 8, bertWidth}, {1}));
    const Var tEn = b.input("t_en", MLMultiArrayDataType::float16, {1, textWidth, 8}, openAt({1, textWidth, 8}, {2}));
    // repeat_interleave is given the counts as a one-dimensional list, so the batch axis is
    // dropped.
    const Var repeats = reshape(b, durations, {-1}, {-1});
    // Each token's features are copied once per frame of its duration. Durations 1, 6, 7, 1 turn
    // four tokens into 15 frames. The token axis is 1 here and 2 for the text features below, and
    // sharing `repeats` keeps both results at the same frame count.
    const Var en = b.op("repeat_interleave", {{"x", toF32(b, d, {1, -1, bertWidth})}, {"repeats", repeats}, {"axis", b.integer(1)}},
                        f32({1, -1, bertWidth}));
    const Var asr = b.op("repeat_interleave", {{"x", toF32(b, tEn, {1, textWidth, -1})}, {"repeats", repeats}, {"axis", b.integer(2)}},
                         f32({1, textWidth, -1}));
    output(b, toF16(b, en, {1, -1, bertWidth}), "en", options);
    output(b, toF16(b, asr, {1, textWidth, -1}), "asr", options);
    b.write(bundle);
}

void writeProsody(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var en = b.input("en", MLMultiArrayDataType::float16, {1, 8, bertWidth}, openAt({1, 8, bertWidth}, {1}));
    b.input("style_s", MLMultiArrayDataType::float16, {1, 128});
    const Var perFrame = reshape(b, meanOver(b, toF32(b, en, {1, -1, bertWidth}), {2}, {1, -1, 1}), {1, -1}, {1, -1});
    // F0 has two values per frame. Tiling repeats the whole sequence instead of doubling each
    // value, so frames a, b become a, b, a, b.
    const Var f0 = tile(b, perFrame, {1, 2}, {1, -1});
    output(b, f0, "F0", options);
    // With prosodyWithoutN set the model is still valid but lacks its N output, which lets a test
    // see how a missing output is handled.
    if (!options.prosodyWithoutN) output(b, binary(b, "mul", f0, b.scalar(0.5f), {1, -1}), "N", options);
    b.write(bundle);
}

void writeNoise(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var f0 = b.input("F0_curve", MLMultiArrayDataType::float32, {1, 16}, openAt({1, 16}, {1}));
    b.input("style_timbre", MLMultiArrayDataType::float32, {1, 128});
    const Var row = reshape(b, f0, {1, 1, -1}, {1, 1, -1});
    // Both sources have the length of F0, twice the frame count, and differ only in scale, so
    // swapping them would be visible in their values.
    output(b, binary(b, "mul", row, b.scalar(0.01f), {1, 1, -1}), "x_source_0", options);
    output(b, binary(b, "mul", row, b.scalar(0.02f), {1, 1, -1}), "x_source_1", options);
    b.write(bundle);
}

void writeVocoder(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var asr = b.input("asr", MLMultiArrayDataType::float16, {1, textWidth, 8}, openAt({1, textWidth, 8}, {2}));
    // F0, N and the two noise sources must be supplied with matching types and shapes, but their
    // values do not enter x_pre. Only asr and style_timbre do.
    b.input("F0_curve", MLMultiArrayDataType::float16, {1, 16}, openAt({1, 16}, {1}));
    b.input("N_pred", MLMultiArrayDataType::float16, {1, 16}, openAt({1, 16}, {1}));
    b.input("x_source_0", MLMultiArrayDataType::float16, {1, 1, 16}, openAt({1, 1, 16}, {2}));
    b.input("x_source_1", MLMultiArrayDataType::float16, {1, 1, 16}, openAt({1, 1, 16}, {2}));
    const Var timbre = b.input("style_timbre", MLMultiArrayDataType::float16, {1, 128});
    const Var perFrame = meanOver(b, toF32(b, asr, {1, textWidth, -1}), {1}, {1, 1, -1});
    const Var timbreMean = reshape(b, meanOver(b, toF32(b, timbre, {1, 128}), {1}, {1, 1}), {1, 1, 1}, {1, 1, 1});
    // A frame's value is its token id / 100 plus the timbre mean. With an unshifted fixture pack,
    // row 3 has a timbre mean of 3.0635, so id 6 gives about 3.1235, subject to float16 rounding.
    const Var shifted = binary(b, "add", binary(b, "mul", perFrame, b.scalar(0.01f), {1, 1, -1}), timbreMean, {1, 1, -1});
    output(b, toF16(b, tile(b, shifted, {1, 2, 1}, {1, 2, -1}), {1, 2, -1}), "x_pre", options);
    b.write(bundle);
}

void writeTail(const fs::path& bundle, const KokoroFixtureOptions& options) {
    ModelBuilder b = builder(options);
    const Var x = b.input("x_pre", MLMultiArrayDataType::float32, {1, 2, 8}, openAt({1, 2, 8}, {2}));
    const Var perFrame = meanOver(b, x, {1}, {1, 1, -1});
    // The vocoder wrote two equal channels, so their mean restores the frame value. Tiling along
    // axis 1 and then flattening lays the whole frame sequence end to end fixtureSamplesPerFrame
    // times, giving frames * fixtureSamplesPerFrame samples.
    const Var samples = tile(b, perFrame, {1, fixtureSamplesPerFrame, 1}, {1, fixtureSamplesPerFrame, -1});
    output(b, reshape(b, samples, {1, -1}, {1, -1}), "audio", options);
    b.write(bundle);
}

// Creates the parent folder first, so callers can write straight into nested folders, and replaces
// a file that already exists.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

// Order matters: writeVocab numbers the entries from 1, leaving 0 for the boundaries, and tests
// spell out the resulting ids. "!" must stay fourth because writeVocab rewrites it as 4.0, and a
// 31st entry would share its id with the decomposed é.
const std::vector<std::string> fixtureVocabCharacters = {
    " ", ",", ".", "!", "?", "h", "ə", "l", "O", "w", "ɜ", "ɹ",  "d",  "ɑ",  "i",
    "k", "A", "b", "ɛ", "f", "s", "j", "u", "ˈ", "ɪ", "ŋ", "ㄋ", "ㄧ", "ㄏ", "ㄠ",
};

void writeKokoroStages(const fs::path& folder, const KokoroFixtureOptions& options) {
    fs::create_directories(folder);
    writeAlbert(folder / KokoroAneStage(KokoroAneStage::albert).bundleName(), options);
    writePostAlbert(folder / KokoroAneStage(KokoroAneStage::postAlbert).bundleName(), options);
    writeAlignment(folder / KokoroAneStage(KokoroAneStage::alignment).bundleName(), options);
    writeProsody(folder / KokoroAneStage(KokoroAneStage::prosody).bundleName(), options);
    writeNoise(folder / KokoroAneStage(KokoroAneStage::noise).bundleName(), options);
    writeVocoder(folder / KokoroAneStage(KokoroAneStage::vocoder).bundleName(), options);
    // Leaving out the last bundle produces a folder whose other six stages are complete.
    if (!options.omitTail) writeTail(folder / KokoroAneStage(KokoroAneStage::tail).bundleName(), options);
}

void writeVocab(const fs::path& folder) {
    nlohmann::json vocab = nlohmann::json::object();
    // The special entries below are set after this loop, so "!" replaces its integer value under
    // the same key and adds no entry.
    for (std::size_t i = 0; i < fixtureVocabCharacters.size(); ++i) vocab[fixtureVocabCharacters[i]] = static_cast<int>(i + 1);
    vocab["!"] = 4.0;          // a whole number written as a float is kept
    vocab["ab"] = 6;           // two characters: skipped
    vocab["x"] = "7";          // a string: skipped
    vocab["c"] = 8.5;          // not whole: skipped
    vocab[""] = 9;             // no character: skipped
    vocab["e\u0301"] = 31;     // one character of two scalars: kept, and found as its composed form
    vocab["q"] = 4294967296LL; // beyond the 32-bit ids: skipped
    writeText(folder / "vocab.json", vocab.dump());
}

std::vector<float> voicePackValues(float offset) {
    std::vector<float> values(static_cast<std::size_t>(KokoroAneConstants::voicePackRows) * KokoroAneConstants::voicePackCols);
    // Each value names its own position: row 3, column 128 holds 3.128. The offset shifts the
    // entire pack, which makes two packs distinguishable by value.
    for (int row = 0; row < KokoroAneConstants::voicePackRows; ++row)
        for (int col = 0; col < KokoroAneConstants::voicePackCols; ++col)
            values[static_cast<std::size_t>(row * KokoroAneConstants::voicePackCols + col)] =
                static_cast<float>(row) + static_cast<float>(col) / 1000.0f + offset;
    return values;
}

void writeVoicePack(const fs::path& file, float offset) {
    const auto values = voicePackValues(offset);
    fs::create_directories(file.parent_path());
    // The file is the bare floats in the machine's byte order, row after row, with no header, so
    // its size alone tells the element count.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

void writeKokoroRepository(const fs::path& folder, KokoroAneVariant variant, const KokoroFixtureOptions& options) {
    writeKokoroStages(folder, options);
    writeVocab(folder);
    // Only the variant's default voice is written; a test that needs another voice must add its
    // file.
    writeVoicePack(folder / variant.voicePackRelativePath(variant.defaultVoice()));
    if (variant == KokoroAneVariant::mandarin) {
        const fs::path g2p = folder / KokoroAneConstants::g2pSubdir;
        writeText(g2p / KokoroAneConstants::g2pPinyinSingleFile, pinyinSingleBytes());
        writeText(g2p / KokoroAneConstants::g2pPinyinPhrasesFile, pinyinPhrasesBytes());
        // The three tables come from a single encoding, so the start, transition and emission
        // files belong together.
        const auto jieba = jiebaFixtureTables().encoded();
        writeText(g2p / KokoroAneConstants::jiebaHmmStartFile, jieba.start);
        writeText(g2p / KokoroAneConstants::jiebaHmmTransFile, jieba.trans);
        writeText(g2p / KokoroAneConstants::jiebaHmmEmitFile, jieba.emit);
        const fs::path g2pw = folder / KokoroAneConstants::g2pwSubdir;
        writeText(g2pw / KokoroAneConstants::g2pwVocabFile, vocabText("\n"));
        writeText(g2pw / KokoroAneConstants::g2pwPolyphonicCharsFile, polyphonicCharsText());
        writeG2pwBundle(g2pw / KokoroAneConstants::g2pwModelBundle, G2pwVariant::float32Logits);
    }
}

void writeEnglishLexicon(const fs::path& folder, const std::map<std::string, std::vector<std::string>>& lower,
                         const std::map<std::string, std::vector<std::string>>& caseSensitive) {
    // Nested braces whose inner lists are pairs starting with a string become a JSON object, here
    // with two members. The file name must match the one folderResources looks for.
    writeText(folder / "us_lexicon_cache.json", nlohmann::json{{"lower", lower}, {"caseSensitive", caseSensitive}}.dump());
}

KokoroAneResources folderResources(const fs::path& repository, std::optional<fs::path> lexicon, std::map<std::string, int>* calls) {
    // The closure copies the pointer and not the map, so a map passed in must outlive the returned
    // resources. A null pointer turns counting off. The increments take no lock, so callbacks that
    // share a map should not run at the same time.
    const auto count = [calls](const char* name) {
        if (calls) ++(*calls)[name];
    };
    KokoroAneResources resources;
    resources.ensureModels = [=](KokoroAneVariant, const std::optional<fs::path>&) {
        count("ensureModels");
        return repository;
    };
    // Returns the path without checking it, so a voice that was never written shows up as an error
    // when the pack is loaded.
    resources.ensureVoicePack = [=](const std::string& voice, const fs::path& repo, KokoroAneVariant variant) {
        count("ensureVoicePack");
        return repo / variant.voicePackRelativePath(voice);
    };
    resources.ensureMandarinG2P = [=](const fs::path& repo) {
        count("ensureMandarinG2P");
        return repo / KokoroAneConstants::g2pSubdir;
    };
    // Absence is reported as an empty optional, not as an error. The emission file stands for the
    // whole set, so deleting it alone is enough to simulate missing tables.
    resources.ensureMandarinJiebaHmm = [=](const fs::path& repo) -> std::optional<fs::path> {
        count("ensureMandarinJiebaHmm");
        const fs::path folder = repo / KokoroAneConstants::g2pSubdir;
        if (!fs::exists(folder / KokoroAneConstants::jiebaHmmEmitFile)) return std::nullopt;
        return folder;
    };
    resources.ensureMandarinG2pw = [=](const fs::path& repo) -> std::optional<fs::path> {
        count("ensureMandarinG2pw");
        const fs::path folder = repo / KokoroAneConstants::g2pwSubdir;
        if (!fs::exists(folder / KokoroAneConstants::g2pwModelBundle)) return std::nullopt;
        return folder;
    };
    resources.ensureG2PAssets = [=] { count("ensureG2PAssets"); };
    // Yields the folder and not the file inside it. It is empty both when no lexicon folder was
    // given and when that folder lacks the cache file.
    resources.ensureEnglishLexicon = [=]() -> std::optional<fs::path> {
        count("ensureEnglishLexicon");
        if (!lexicon || !fs::exists(*lexicon / "us_lexicon_cache.json")) return std::nullopt;
        return lexicon;
    };
    return resources;
}

// Pass the encoded ids, boundaries included. For 0, 6, 7, 0 the sum is 1 + 6 + 7 + 1 = 15, since
// every token takes at least one frame. This matches the duration formula of writePostAlbert at
// speed 1 only.
std::int64_t expectedFrames(const std::vector<std::int32_t>& ids) {
    std::int64_t frames = 0;
    for (const auto id : ids) frames += std::max<std::int32_t>(id, 1);
    return frames;
}

} // namespace kelvane::testing
