/*
 * Builds small generated models and a vocabulary whose transcripts can be worked out by hand.
 * audioOfFrames turns token ids into one-hot feature frames, the encoder graph copies their scores
 * behind four leading frames, and the vocabulary turns the winning ids back into text. Ids,
 * offsets and logit width must agree across all three, or the strings expected by the tests shift.
 */
#include "SenseVoiceFixtures.h"

#include "tests/speech/ASR/Shared/support/FramePreprocessor.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace kelvane::sensevoice_fixture {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;

namespace {

std::string encoderFile(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return "SenseVoiceSmall";
    case SenseVoiceEncoderPrecision::int8: return "SenseVoiceSmall_int8";
    case SenseVoiceEncoderPrecision::fp32: return "SenseVoiceSmall_fp32";
    }
    return {};
}

// Yields a frame with a single 1 at offset + query: language 3 with offset 32 peaks at id 35,
// spelled "▁lang3" in the vocabulary. Each query has 16 ids; language 16 would already land on 48,
// the first "▁norm" id.
Var queryFrame(ModelBuilder& b, const Var& query, std::int32_t offset) {
    const Var id = b.op("add", {{"x", query}, {"y", b.integer(offset)}}, OutType{ScalarType::int32, {1}});
    const Var hot = b.op("one_hot", {{"indices", id}, {"one_hot_vector_size", b.integer(logitWidth)}, {"axis", b.integer(-1)}},
                         OutType{ScalarType::fp32, {1, logitWidth}});
    return b.op("reshape", {{"x", hot}, {"shape", b.ints({1, 1, logitWidth})}}, OutType{ScalarType::fp32, {1, 1, logitWidth}});
}

ModelBuilder encoder() {
    ModelBuilder b;
    std::vector<std::vector<std::int64_t>> shapes;
    for (const int bucket : SenseVoiceConfig::buckets) shapes.push_back({1, bucket, 560});
    const Var speech = b.input("speech", MLMultiArrayDataType::float32, {1, 128, 560}, ShapeFlex{shapes, {}});
    // No op reads the length, so the graph returns padded frames like real ones and leaving them
    // out is up to the manager.
    b.input("speech_lengths", MLMultiArrayDataType::int32, {1});
    const Var language = b.input("language", MLMultiArrayDataType::int32, {1});
    const Var textnorm = b.input("textnorm", MLMultiArrayDataType::int32, {1});
    // A size of -1 runs to the end of the axis: every frame of the bucket stays, but just 64 of
    // its 560 values.
    const Var frames = b.op("slice_by_size", {{"x", speech}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, logitWidth})}},
                            OutType{ScalarType::fp32, {1, -1, logitWidth}});
    const Var silent = b.filled({1, 2, logitWidth}, 0.0f);
    b.output(b.op("concat",
                  {{"values", std::vector<Var>{queryFrame(b, language, 32), queryFrame(b, textnorm, 48), silent, frames}},
                   {"axis", b.integer(1)}},
                  OutType{ScalarType::fp32, {1, -1, logitWidth}}, "ctc_logits"));
    return b;
}

} // namespace

std::string vocabularyJson() {
    nlohmann::json vocabulary = nlohmann::json::object();
    vocabulary["0"] = "<blank>";
    vocabulary["version"] = "skipped: not a token id";
    const char* tags[] = {"<|zh|>", "<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>", "<|withitn|>"};
    for (int i = 0; i < 6; ++i) vocabulary[std::to_string(1 + i)] = tags[i];
    // Ids 14 to 16 are fragments of tag syntax, so tests can assemble an unclosed tag or one
    // holding a bar. Ids 7 to 9 and 18 to 31 stay unassigned, which leaves 1 + 6 + 8 + 32 = 47
    // numbered entries.
    const char* pieces[] = {"\u2581hello", "\u2581world", "你", "好", "<|", "a|b", "|>", "\u2581ok"};
    for (int i = 0; i < 8; ++i) vocabulary[std::to_string(10 + i)] = pieces[i];
    for (int k = 0; k < 16; ++k) {
        vocabulary[std::to_string(32 + k)] = "\u2581lang" + std::to_string(k);
        vocabulary[std::to_string(48 + k)] = "\u2581norm" + std::to_string(k);
    }
    return vocabulary.dump();
}

void writeEncoder(const fs::path& bundle) { encoder().write(bundle); }

void writeEncoderPackage(const fs::path& package) { encoder().writePackage(package); }

void writeModelFolder(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    fs::create_directories(folder);
    testing::writeFramePreprocessor(folder / "SenseVoicePreprocessor.mlmodelc");
    writeEncoder(folder / (encoderFile(precision) + ".mlmodelc"));
    std::ofstream(folder / "vocab.json") << vocabularyJson();
}

std::vector<float> audioOfFrames(const std::vector<int>& ids) {
    std::vector<std::vector<float>> frames;
    for (const int id : ids) {
        std::vector<float> values(static_cast<std::size_t>(testing::frameWidth), 0.0f);
        // An id from 64 to 559 is accepted here, but the encoder slices its score away and the
        // frame reads as blank.
        if (id >= 0) values[static_cast<std::size_t>(id)] = 1.0f;
        frames.push_back(std::move(values));
    }
    return testing::framesAsAudio(frames);
}

} // namespace kelvane::sensevoice_fixture
