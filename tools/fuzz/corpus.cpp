// Writes seed inputs for ml_model_fuzzer into a folder: the programs and weight files of a
// few generated models, and files of model folders that were found hostile, each prefixed
// with the fuzzer's selector byte.
#include "tools/modelgen/ConformerEncoder.h"
#include "tools/fuzz/ModelFolderFiles.h"
#include "tools/modelgen/ModelBuilder.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

namespace {

using namespace tolvek::modelgen;

// The selector goes out raw as the first byte. The fuzzer takes that byte modulo selectorCount
// (6), so the values 0 to 5 used here pick the parser of the same number. The folder must already
// exist, because opening an ofstream creates a file but no directory.
void save(const std::string& folder, const std::string& name, char selector, const std::string& bytes) {
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.put(selector);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One model yields three seeds: selectors 0, 1 and 2 must match the fuzzer's branches for program
// text, weight bytes and metadata text.
void seeds(const std::string& folder, const std::string& name, const ModelBuilder& b) {
    save(folder, name + ".mil", 0, b.programText());
    const auto weights = b.weightData();
    save(folder, name + ".bin", 1, std::string(weights.begin(), weights.end()));
    save(folder, name + ".json", 2, b.metadataText());
}

// Two functions sharing their states (a prefill and a generate step), flexible inputs with
// the shape marker, data-dependent outputs, transposed and padded layouts and
// creator-defined strings holding JSON.
ModelBuilder multifunction() {
    ModelBuilder b("prefill");
    for (const char* function : {"prefill", "generate"}) {
        // The constructor already named "prefill", so only the second pass adds a function. Both
        // passes then write the same body, with the same state name, type and shape.
        if (std::string(function) == "generate") b.addFunction(function);
        Var s = b.state("k_cache0", MLMultiArrayDataType::float16, {1, 8, 2, 4});
        // The second ShapeFlex list has one pair per dimension, and the default shape {1, 1, 2, 4}
        // lies within each pair. The lengths input below fills the first list instead, with one
        // whole shape.
        Var rows = b.input("rows", MLMultiArrayDataType::float32, {1, 1, 2, 4}, ShapeFlex{{}, {{1, 1}, {1, 8}, {2, 2}, {4, 4}}});
        Var position = b.input("position", MLMultiArrayDataType::int32, {1});
        Var lengths = b.input("lengths", MLMultiArrayDataType::int32, {2}, ShapeFlex{{{2}}, {}});
        Var cache = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, {1, 8, 2, 4}});
        // Builds the window's start as [0, position, 0, 0], and end adds the window's size to it.
        // Position 3 gives begin [0, 3, 0, 0] and end [1, 4, 2, 4], which is one of the cache's 8
        // rows.
        Var begin = b.op("concat", {{"values", std::vector<Var>{b.ints({0}), position, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                         OutType{ScalarType::int32, {4}});
        Var end = b.op("add", {{"x", begin}, {"y", b.ints({1, 1, 2, 4})}}, OutType{ScalarType::int32, {4}});
        // Cuts a fixed single row out of the flexible input, so that the update fits the window
        // however many rows come in.
        Var row = b.op("slice_by_size", {{"x", rows}, {"begin", b.ints({0, 0, 0, 0})}, {"size", b.ints({1, 1, 2, 4})}},
                       OutType{ScalarType::fp32, {1, 1, 2, 4}});
        Var updated = b.op("slice_update", {{"x", cache}, {"update", row}, {"begin", begin}, {"end", end}},
                           OutType{ScalarType::fp16, {1, 8, 2, 4}});
        b.op("coreml_update_state", {{"state", s}, {"value", updated}}, OutType{ScalarType::fp16, {1, 8, 2, 4}});
        // The size along axis 1 follows from the values in lengths, hence the -1. Two tensors are
        // packed because lengths holds two entries.
        Var packed =
            b.op("pack_by_lengths", {{"values", std::vector<Var>{updated, updated}}, {"lengths", lengths}, {"axis", b.integer(1)}},
                 OutType{ScalarType::fp32, {1, -1, 2, 4}}, "packed");
        b.output(packed, tolvek::ml::OutputLayout{true, true});
        Var flat = b.op("reshape", {{"x", updated}, {"shape", b.ints({8, 8})}}, OutType{ScalarType::fp32, {8, 8}});
        auto best = b.op("topk", {{"x", flat}, {"k", b.integer(2)}},
                         {OutType{ScalarType::fp32, {8, 2}}, OutType{ScalarType::int32, {8, 2}}}, "best");
        b.output(best[1]);
        // The two topk indices of a row of 8 differ, so their sum is between 1 and 13. The eight
        // sums serve as repeat counts, which puts the length of "frames" between 8 and 104.
        Var repeats = b.op("cast",
                           {{"x", b.op("reduce_sum", {{"x", best[1]}, {"axes", b.ints({1})}}, OutType{ScalarType::int32, {8}})},
                            {"dtype", b.string("int32")}},
                           OutType{ScalarType::int32, {8}});
        b.output(b.op("repeat_interleave", {{"x", b.ramp({8}, 0.0f, 1.0f)}, {"repeats", repeats}}, OutType{ScalarType::fp32, {-1}},
                      "frames"));
        b.output(b.op("gather", {{"x", b.filled({4, 3}, 0.5f)}, {"indices", position}}, OutType{ScalarType::fp32, {1, 3}}, "picked"));
    }
    // This string is JSON in itself, with one number bare and the other in quotes, so that a
    // reader meets both forms.
    b.setCreatorDefined("config", R"({"chunk_len": 6, "fifo_len": "188"})");
    b.setCreatorDefined("spkcache_len", "188");
    return b;
}

// Streaming metadata whose few bytes asked for gigabytes, usable metadata beside them, and
// voice packs of a hostile length (a length, then the first bytes).
void modelFolderSeeds(const std::string& folder) {
    using tolvek::fuzz::metadataSelector, tolvek::fuzz::multilingualMetadataSelector, tolvek::fuzz::voicePackSelector;
    // In both files that give frame counts the total is 9 above the chunk (65 - 56 and 4000000 -
    // 3999991), so the hostile one differs in size and not in that relation. The hostile bands
    // file declares a cache of 24 * 70 * 300000, or 504 million, elements.
    const std::pair<const char*, std::string> english[] = {
        {"nemotron-small.json",
         R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560, "cache_channel_shape": [1, 2, 3, 4],)"
         R"( "cache_time_shape": [1, 2, 4, 2], "decoder_hidden": 16})"},
        {"nemotron-hostile-bands.json", R"({"mel_features": 700000, "cache_channel_shape": [1, 24, 70, 300000]})"},
        {"nemotron-hostile-frames.json", R"({"total_mel_frames": 4000000, "chunk_mel_frames": 3999991, "decoder_hidden": 16})"},
    };
    for (const auto& [name, text] : english) save(folder, name, static_cast<char>(metadataSelector), text);
    // 536870912 is 2^29, so at four bytes an element each hostile cache would take 2 GiB, asked
    // for by a text of under 200 bytes.
    const std::pair<const char*, std::string> multilingual[] = {
        {"multilingual-small.json",
         R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "vocab_size": 64, "encoder_dim": 16, "cache_channel_shape": [1, 2, 3, 4],)"
         R"( "cache_time_shape": [1, 2, 4, 2], "prompt_dictionary": {"auto": 101, "en": 3}, "lang_tag_token_ids": [7, 8]})"},
        {"multilingual-hostile-caches.json",
         R"({"cache_channel_shape": [1, 1, 1, 536870912], "cache_time_shape": [1, 1, 1, 536870912], "encoder_dim": 536870912,)"
         R"( "decoder_hidden": 268435456})"},
    };
    for (const auto& [name, text] : multilingual) save(folder, name, static_cast<char>(multilingualMetadataSelector), text);
    const auto pack = [&](const char* name, std::uint64_t length) {
        std::string bytes(8, '\0');
        // Writes the length lowest byte first: 522240 is 0x7f800 and becomes 00 f8 07 followed by
        // five zero bytes. The body stays at 64 bytes whatever length is declared.
        for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>((length >> (8 * b)) & 0xff);
        bytes += std::string(64, '\x3f');
        save(folder, name, static_cast<char>(voicePackSelector), bytes);
    };
    pack("voice-pack.bin", 522240);
    pack("voice-pack-hostile-700mb.bin", 700000000);
    // The shift must start from a 64-bit one, as 2^40 does not fit in 32 bits.
    pack("voice-pack-hostile-terabyte.bin", std::uint64_t{1} << 40);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ml_fuzz_corpus FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    {
        ModelBuilder b;
        // The first dimension may run from 1 to 4, which is why the shapes derived from x below
        // carry -1 there.
        Var x = b.input("x", MLMultiArrayDataType::float32, {1, 4}, ShapeFlex{{}, {{1, 4}, {4, 4}}});
        Var s = b.state("s", MLMultiArrayDataType::float16, {1, 4});
        Var w = b.constant({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {4, 4}, WeightStorage::int8);
        // Four values need at most four palette entries, well within the 16 that 4-bit indices can
        // address.
        Var p = b.constant({0.5f, 1.5f, -2.0f, 4.0f}, {1, 4}, WeightStorage::palettized4);
        Var y = b.op("linear", {{"x", x}, {"weight", w}}, OutType{ScalarType::fp32, {-1, 4}});
        Var r = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, {1, 4}});
        Var z = b.op("add", {{"x", y}, {"y", r}}, OutType{ScalarType::fp32, {-1, 4}});
        Var q = b.op("mul", {{"x", z}, {"y", p}}, OutType{ScalarType::fp32, {-1, 4}});
        // Splits the four columns into two pairs, and the concat joins them again. Axis 1 and axis
        // -1 are the same one in a tensor of rank 2.
        auto parts = b.op("split", {{"x", q}, {"num_splits", b.integer(2)}, {"axis", b.integer(1)}},
                          {OutType{ScalarType::fp32, {-1, 2}}, OutType{ScalarType::fp32, {-1, 2}}});
        Var c = b.op("concat", {{"values", parts}, {"axis", b.integer(-1)}}, OutType{ScalarType::fp32, {-1, 4}});
        b.output(b.op("softmax", {{"x", c}, {"axis", b.integer(-1)}}, OutType{ScalarType::fp32, {-1, 4}}, "y"));
        seeds(folder, "small", b);
    }
    seeds(folder, "multifunction", multifunction());
    modelFolderSeeds(folder);
    {
        // A tiny encoder keeps the seeds small. The three strides take 33 frames to 17, 9 and 5,
        // and 16 mel bins to 8, 4 and 2. The kernel, storage and seed keep their defaults, and 2
        // heads divide the width of 16 as validate demands.
        ModelBuilder b;
        ConformerEncoderConfig config;
        config.layers = 1;
        config.dModel = 16;
        config.heads = 2;
        config.ffDim = 32;
        config.melBins = 16;
        config.frames = 33;
        config.subsamplingChannels = 4;
        buildConformerEncoder(b, config);
        seeds(folder, "encoder", b);
    }
    return 0;
}
