/*
 * Builds the files a LuxTts repository consists of, with tiny models whose output follows from
 * simple arithmetic, so tests can predict the audio. writeLuxTtsRepository lays out the folder and
 * calls one writer per model; each declares typed inputs, chains operations and writes a bundle.
 * The input names, shapes and bucket sizes have to agree with what the synthesizer feeds. Token
 * ids come from the order of the phoneme inventory and index the rows of the encoder's table.
 */
#include "LuxTtsFixtures.h"

#include "platform/text/Utf8.h"
#include "speech/Shared/AudioWAV.h"
#include "tools/modelgen/ModelBuilder.h"

#include <unicode/utf8.h>
#include "tests/support/Deflate.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

// The order sets the token ids, so inserting a scalar shifts the ids of those behind it. The 52
// scalars take ids 1 to 52.
const char* const luxTtsPhonemeInventory =
    "abdefhijklmnopstuvwz\u00E6\u0251\u0250\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u0289\u0252\u025A\u1D7B"
    "\u00F0\u014B\u0261\u0279\u027E\u0283\u0292\u03B8\u02C8\u02CC\u02D0 ,.!?;:";

std::string luxTtsTokensText() {
    std::string text = "_\t0\n";
    const std::string inventory = luxTtsPhonemeInventory;
    std::int32_t i = 0, id = 1;
    const auto length = static_cast<std::int32_t>(inventory.size());
    while (i < length) {
        const std::int32_t from = i;
        UChar32 c = 0;
        // Moves i past one whole code point, so a scalar of several bytes stays together on its
        // line. After the 20 ASCII letters, U+00E6 takes two bytes and gets the single id 21.
        U8_NEXT(inventory.data(), i, length, c);
        text +=
            inventory.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(i - from)) + "\t" + std::to_string(id++) + "\n";
    }
    return text;
}

std::string rawDeflate(const std::string& text) { return tolvek::testing::deflated(text, -15); }

namespace {

// Must stay above the highest id in use, since ids index the table's rows: tokens.txt ends at 52
// and the synthesis tests pass ids up to 54.
constexpr std::int64_t vocabularyRows = 64;

void writeTextEncoder(const fs::path& bundle, TokenEmbedsLayout layout) {
    ModelBuilder b;
    const Var tokens = b.input("tokens", MLMultiArrayDataType::int32, {1, 256});
    // Declared so that the model accepts this input, though the output does not depend on it.
    b.input("padding_mask", MLMultiArrayDataType::float32, {1, 256});
    std::vector<float> table(static_cast<std::size_t>(vocabularyRows * 100));
    for (std::int64_t r = 0; r < vocabularyRows; ++r)
        for (std::int64_t c = 0; c < 100; ++c)
            table[static_cast<std::size_t>(r * 100 + c)] = static_cast<float>(r) * 0.01f + static_cast<float>(c) * 0.001f;
    const Var embeds = b.op("gather", {{"x", b.constant(table, {vocabularyRows, 100})}, {"indices", tokens}, {"axis", b.integer(0)}},
                            f32({1, 256, 100}), "token_embeds");
    // Both flags change only how the output lies in memory, not its values: token 3 at column 10
    // is 0.03 + 0.01 = 0.04 in each layout.
    b.output(embeds, tolvek::ml::OutputLayout{layout == TokenEmbedsLayout::paddedRows, layout == TokenEmbedsLayout::transposed});
    b.write(bundle);
}

void writeDecoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var t = b.input("t", MLMultiArrayDataType::float32, {1});
    const Var x = b.input("x", MLMultiArrayDataType::float32, {1, 1024, 100});
    const Var text = b.input("text_condition", MLMultiArrayDataType::float32, {1, 1024, 100});
    const Var speech = b.input("speech_condition", MLMultiArrayDataType::float32, {1, 1024, 100});
    // guidance_scale and padding_mask are accepted but do not enter the velocity, so a test's
    // expected values can leave them out.
    b.input("guidance_scale", MLMultiArrayDataType::float32, {1});
    b.input("padding_mask", MLMultiArrayDataType::float32, {1, 1024});
    const Var target = b.op("add", {{"x", text}, {"y", speech}}, f32({1, 1024, 100}));
    const Var toward = b.op("sub", {{"x", target}, {"y", x}}, f32({1, 1024, 100}));
    b.output(b.op("add", {{"x", toward}, {"y", t}}, f32({1, 1024, 100}), "v"));
    b.write(bundle);
}

void writeVocoder(const fs::path& bundle, std::int64_t frames) {
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, 100, frames});
    // Averages over the 100 channels and leaves one value per frame, which the steps below stretch
    // to 512 equal samples.
    const Var mean = b.op("reduce_mean", {{"x", mel}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(false)}}, f32({1, frames}));
    const Var column = b.op("expand_dims", {{"x", mean}, {"axes", b.ints({2})}}, f32({1, frames, 1}));
    const Var repeated = b.op("tile", {{"x", column}, {"reps", b.ints({1, 1, 512})}}, f32({1, frames, 512}));
    // Flattening the frames × 512 block row by row keeps a frame's samples together: sample j ×
    // 512 + i comes from frame j.
    const Var flat =
        b.op("reshape", {{"x", repeated}, {"shape", b.ints({1, static_cast<std::int32_t>(frames * 512)})}}, f32({1, frames * 512}));
    b.output(b.op("tanh", {{"x", flat}}, f32({1, frames * 512}), "audio"));
    b.write(bundle);
}

} // namespace

fs::path writeLuxTtsRepository(const fs::path& root, const std::string& variant, TokenEmbedsLayout layout) {
    const fs::path folder = root / "luxtts";
    fs::create_directories(folder / variant);
    fs::create_directories(folder / "vocoder");
    // The layout affects the text encoder alone. The vocoders sit outside the variant folder, and
    // only the requested variant gets models.
    writeTextEncoder(folder / variant / "TextEncoder.mlmodelc", layout);
    writeDecoder(folder / variant / "FmDecoder.mlmodelc");
    writeVocoder(folder / "vocoder" / "Vocoder282.mlmodelc", 282);
    writeVocoder(folder / "vocoder" / "Vocoder555.mlmodelc", 555);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the function returns.
    std::ofstream(folder / "tokens.txt", std::ios::binary) << luxTtsTokensText();
    std::ofstream(folder / "config.json", std::ios::binary) << "{}";
    return folder;
}

void writePromptWav(const fs::path& file, double seconds, double amplitude) {
    // The fraction is cut off: 3.0 s gives 72000 samples, and 0 s gives none but still writes a
    // file.
    const auto count = static_cast<std::size_t>(seconds * 24000);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 24000.0));
    const auto bytes = AudioWAV::data(samples, 24000, false);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace kelvane::testing
