/*
 * Writes small model bundles that do nothing but slice and reshape, together with the feature
 * frames that drive them. Value 0 of a frame comes out of the encoder and CifAlphas as its alpha,
 * and the values after it pass through the pooled embedding into the logits, so a test scripts
 * both when a token fires and which one. The slice offsets, the layout made by frame() and the
 * order of the vocabulary must therefore change together.
 */
#include "ParaformerFixtures.h"

#include "tests/speech/ASR/Shared/support/FramePreprocessor.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace kelvane::paraformer_fixture {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;

namespace {

// The default width of 128 plus two larger ones. The 1024 and 1800 buckets are absent, so these
// bundles cannot take more than 512 frames.
ShapeFlex buckets(std::int64_t width) { return ShapeFlex{{{1, 128, width}, {1, 256, width}, {1, 512, width}}, {}}; }

// Returns the unwritten builder so that the compiled bundle and the package hold the same program.
ModelBuilder decoder() {
    ModelBuilder b;
    // "enc", "elen" and "tn" do not affect the logits; they complete the interface, and tests read
    // back what was passed in them.
    b.input("enc", MLMultiArrayDataType::float32, {1, 512, 512});
    b.input("elen", MLMultiArrayDataType::int32, {1});
    const Var ac = b.input("ac", MLMultiArrayDataType::float32, {1, 128, 512});
    b.input("tn", MLMultiArrayDataType::int32, {1});
    // Starting at value 1 skips the alpha column, so logit i is the weight of token id i.
    b.output(b.op("slice_by_size", {{"x", ac}, {"begin", b.ints({0, 0, 1})}, {"size", b.ints({1, 128, logitWidth})}},
                  OutType{ScalarType::fp32, {1, 128, logitWidth}}, "logits"));
    return b;
}

} // namespace

const std::vector<std::string>& vocabularyPieces() {
    // A piece's index is its id, and tests use these ids and the total of 20 literally. Ids 20 to
    // 23 have a logit but no piece.
    static const std::vector<std::string> pieces{"<blank>",     "<s>",         "</s>", "你",     "好", "世",       "界",
                                                 "\u2581hello", "\u2581wor@@", "ld",   "\u2581", "",   "\u2581ok", "a@@",
                                                 "b",           "c",           "d",    "e",      "f",  "g"};
    return pieces;
}

void writeEncoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var speech = b.input("speech", MLMultiArrayDataType::float32, {1, 128, 560}, buckets(560));
    b.input("speech_lengths", MLMultiArrayDataType::int32, {1});
    // Size -1 keeps however many frames the bucket has.
    b.output(b.op("slice_by_size", {{"x", speech}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 512})}},
                  OutType{ScalarType::fp32, {1, -1, 512}}, "enc_out"));
    b.write(bundle);
}

void writeCifAlphas(const fs::path& bundle) {
    ModelBuilder b;
    const Var enc = b.input("enc_out", MLMultiArrayDataType::float32, {1, 128, 512}, buckets(512));
    const Var first = b.op("slice_by_size", {{"x", enc}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}},
                           OutType{ScalarType::fp32, {1, -1, 1}});
    // Drops the last axis: [1, B, 1] becomes [1, B].
    b.output(b.op("reshape", {{"x", first}, {"shape", b.ints({1, -1})}}, OutType{ScalarType::fp32, {1, -1}}, "alphas"));
    b.write(bundle);
}

void writeDecoder(const fs::path& bundle) { decoder().write(bundle); }

void writeDecoderPackage(const fs::path& package) { decoder().writePackage(package); }

void writeModelFolder(const fs::path& folder, ParaformerPrecision precision) {
    fs::create_directories(folder);
    // Only the encoder and decoder names depend on the precision; the other files are shared.
    const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8" : "";
    testing::writeFramePreprocessor(folder / "ParaformerPreprocessor.mlmodelc");
    writeEncoder(folder / ("ParaformerEncoder" + suffix + ".mlmodelc"));
    writeCifAlphas(folder / "ParaformerCifAlphas.mlmodelc");
    writeDecoder(folder / ("ParaformerDecoder" + suffix + ".mlmodelc"));
    std::ofstream(folder / "vocab.json") << nlohmann::json(vocabularyPieces()).dump();
}

std::vector<float> frame(float alpha, int id) {
    std::vector<float> values(static_cast<std::size_t>(testing::frameWidth), 0.0f);
    values[0] = alpha;
    // Shifted by one past the alpha: frame(0.3, 3) sets value 0 to 0.3 and value 4 to 1.
    if (id >= 0) values[static_cast<std::size_t>(1 + id)] = 1.0f;
    return values;
}

std::vector<float> audioOfTokens(const std::vector<int>& ids) {
    std::vector<std::vector<float>> frames;
    for (const int id : ids) frames.push_back(frame(1.0f, id));
    return testing::framesAsAudio(frames);
}

} // namespace kelvane::paraformer_fixture
