/*
 * Builds two small deterministic Core ML models op by op and writes them to disk, so diarizer
 * tests can predict outputs by hand. Both graphs average groups of 8 mel frames and end in a
 * sigmoid over 4 columns. The stream model also packs cache, FIFO and chunk rows by their lengths,
 * while the offline model shifts its logits when the window is partial. The option flags change
 * output names, types, sizes or metadata. expectedEmbedding repeats the stream model's averaging
 * in plain C++ and has to change together with that graph.
 */
#include "tests/speech/Diarizer/Sortformer/support/SortformerFixture.h"

#include "tools/modelgen/ModelBuilder.h"

#include <cmath>

namespace kelvane::testing {

using namespace tolvek::modelgen;

// Inputs are declared first, then the graph is wired from them, and the file is written only after
// the outputs and metadata are set. The options touch the outputs and metadata alone, so the
// arithmetic is the same for all variants.
std::filesystem::path writeSortformerStreamPackage(const std::filesystem::path& dir, const std::string& name,
                                                   const SortformerStreamOptions& options) {
    ModelBuilder b;
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const Var chunk = b.input("chunk", f32, {1, 112, 128});
    const Var chunkLengths = b.input("chunk_lengths", i32, {1});
    const Var spkcache = b.input("spkcache", f32, {1, 188, 512});
    const Var spkcacheLengths = b.input("spkcache_lengths", i32, {1});
    const Var fifo = b.input("fifo", f32, {1, 40, 512});
    const Var fifoLengths = b.input("fifo_lengths", i32, {1});

    // 112 mel frames split into 14 groups of 8, which puts the frames of one group on axis 2. The
    // mean below removes that axis and leaves one row of 128 bands per group.
    const Var grouped =
        b.op("reshape", {{"x", chunk}, {"shape", b.ints({1, 14, 8, 128})}}, OutType{ScalarType::fp32, {1, 14, 8, 128}});
    const Var means = b.op("reduce_mean", {{"x", grouped}, {"axes", b.ints({2})}, {"keep_dims", b.boolean(false)}},
                           OutType{ScalarType::fp32, {1, 14, 128}});
    // Four copies of the 128 bands give the 512 values that a cache or FIFO row has. Value r * 128
    // + band is therefore the mean of that band for r = 0..3.
    const Var embs = b.op("tile", {{"x", means}, {"reps", b.ints({1, 1, 4})}}, OutType{ScalarType::fp32, {1, 14, 512}});
    // Adding 7 before the floor division rounds up: 112 gives 119 / 8 = 14, 105 gives 112 / 8 =
    // 14, 104 gives 111 / 8 = 13, and 0 stays 0.
    const Var padded = b.op("add", {{"x", chunkLengths}, {"y", b.integer(7)}}, OutType{ScalarType::int32, {1}});
    const Var frames = b.op("floor_div", {{"x", padded}, {"y", b.integer(8)}}, OutType{ScalarType::int32, {1}});

    // Keeps the first four values of each row, one per output column. The caller passes the row
    // count because the declared output type needs it.
    const auto firstFour = [&](const Var& x, int64_t rows) {
        return b.op("slice_by_index", {{"x", x}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, static_cast<int32_t>(rows), 4})}},
                    OutType{ScalarType::fp32, {1, rows, 4}});
    };
    // The order cache, FIFO, chunk must match the order of the values packed below, or rows would
    // be cut by another block's length.
    const Var lengths = b.op("concat", {{"values", std::vector<Var>{spkcacheLengths, fifoLengths, frames}}, {"axis", b.integer(0)}},
                             OutType{ScalarType::int32, {3}});
    // The row count depends on the length inputs, hence -1 in the type. Lengths 10, 5 and 14 give
    // 29 rows, and full inputs give 188 + 40 + 14 = 242.
    const Var packed = b.op("pack_by_lengths",
                            {{"values", std::vector<Var>{firstFour(spkcache, 188), firstFour(fifo, 40), firstFour(embs, 14)}},
                             {"lengths", lengths},
                             {"axis", b.integer(1)}},
                            OutType{ScalarType::fp32, {1, -1, 4}});
    const std::string suffix = options.plainNames ? "" : "_out";
    b.output(b.op("sigmoid", {{"x", packed}}, OutType{ScalarType::fp32, {1, -1, 4}}, "speaker_preds" + suffix));
    // This branch fixes both names and ignores plainNames for the lengths. The slice from 0 to 0
    // yields a zero-element array under the suffixed name, while the real count sits under the
    // plain one.
    if (options.emptyLengthsOut) {
        b.output(b.op("slice_by_index", {{"x", frames}, {"begin", b.ints({0})}, {"end", b.ints({0})}}, OutType{ScalarType::int32, {0}},
                      "chunk_pre_encoder_lengths_out"));
        b.output(b.op("identity", {{"x", frames}}, OutType{ScalarType::int32, {1}}, "chunk_pre_encoder_lengths"));
    } else {
        b.output(b.op("identity", {{"x", frames}}, OutType{ScalarType::int32, {1}}, "chunk_pre_encoder_lengths" + suffix));
    }
    // The float16 output replaces the float32 one and keeps its "_out" name even when plainNames
    // is set.
    if (options.halfEmbeddingsOnly)
        b.output(b.op("cast", {{"x", embs}, {"dtype", b.string("fp16")}}, OutType{ScalarType::fp16, {1, 14, 512}},
                      "chunk_pre_encoder_embs_out"));
    else b.output(b.op("identity", {{"x", embs}}, OutType{ScalarType::fp32, {1, 14, 512}}, "chunk_pre_encoder_embs" + suffix));

    if (options.omitMetadata) {
        b.omitCreatorDefined();
    } else {
        // Free text rather than a number, so a test can write an unparsable value; nullopt leaves
        // just this key out. With the default, 1 + 6 + 7 = 14 agrees with the 14 rows made from a
        // chunk.
        if (options.chunkLenText) b.setCreatorDefined("chunk_len", *options.chunkLenText);
        b.setCreatorDefined("chunk_left_context", "1");
        b.setCreatorDefined("chunk_right_context", "7");
        b.setCreatorDefined("fifo_len", "40");
        b.setCreatorDefined("spkcache_len", "188");
    }
    const auto path = dir / (name + ".mlpackage");
    b.writePackage(path);
    return path;
}

// The two flags act on the finished logits, permuted before shortOutput, so they can be combined.
// The sigmoid comes last and its declared row count has to follow shortOutput.
std::filesystem::path writeSortformerOfflineBundle(const std::filesystem::path& dir, const std::string& name, bool permuted,
                                                   bool shortOutput) {
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, 128, 3072});
    const Var melLength = b.input("mel_length", MLMultiArrayDataType::int32, {1});
    // Bands 0..3 of every frame, frame-major, averaged over each output frame's 8 frames.
    const Var bands = b.op("slice_by_index", {{"x", mel}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 4, 3072})}},
                           OutType{ScalarType::fp32, {1, 4, 3072}});
    // Frames must come before bands here, because the reshape groups neighbouring values: 3072
    // frames become 384 groups of 8. Without the transpose a group would mix values along the
    // wrong axis.
    const Var byFrame = b.op("transpose", {{"x", bands}, {"perm", b.ints({0, 2, 1})}}, OutType{ScalarType::fp32, {1, 3072, 4}});
    const Var grouped =
        b.op("reshape", {{"x", byFrame}, {"shape", b.ints({1, 384, 8, 4})}}, OutType{ScalarType::fp32, {1, 384, 8, 4}});
    const Var means = b.op("reduce_mean", {{"x", grouped}, {"axes", b.ints({2})}, {"keep_dims", b.boolean(false)}},
                           OutType{ScalarType::fp32, {1, 384, 4}});
    const Var scaled = b.op("mul", {{"x", means}, {"y", b.scalar(0.1f)}}, OutType{ScalarType::fp32, {1, 384, 4}});
    // The biases keep the columns apart on silent input: an all-zero full window gives about 0.95,
    // 0.73, 0.27 and 0.05, so two columns are above 0.5 and two below.
    const Var biased =
        b.op("add", {{"x", scaled}, {"y", b.constant({3.0f, 1.0f, -1.0f, -3.0f}, {4})}}, OutType{ScalarType::fp32, {1, 384, 4}});
    // A partial window (the last one) reads its frames a little higher.
    const Var partial = b.op("less", {{"x", melLength}, {"y", b.integer(3072)}}, OutType{ScalarType::bool_, {1}});
    // The cast turns the flag into 1 or 0, so the added lift is 0.5 for a length below 3072 and 0
    // for exactly 3072. Its single element broadcasts over the logits.
    const Var lift = b.op("cast", {{"x", partial}, {"dtype", b.string("fp32")}}, OutType{ScalarType::fp32, {1}});
    const Var half = b.op("mul", {{"x", lift}, {"y", b.scalar(0.5f)}}, OutType{ScalarType::fp32, {1}});
    Var logits = b.op("add", {{"x", biased}, {"y", half}}, OutType{ScalarType::fp32, {1, 384, 4}});
    if (permuted) {
        // Output column 0 takes column 1 and column 3 takes column 0, so the biases read 1, -1,
        // -3, 3. The select then uses this order for a partial window only, as if speaker slots
        // had changed between windows.
        const Var rotated = b.op("gather", {{"x", logits}, {"indices", b.ints({1, 2, 3, 0})}, {"axis", b.integer(2)}},
                                 OutType{ScalarType::fp32, {1, 384, 4}});
        logits = b.op("select", {{"cond", partial}, {"a", rotated}, {"b", logits}}, OutType{ScalarType::fp32, {1, 384, 4}});
    }
    if (shortOutput)
        logits = b.op("slice_by_index", {{"x", logits}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 100, 4})}},
                      OutType{ScalarType::fp32, {1, 100, 4}});
    b.output(b.op("sigmoid", {{"x", logits}}, OutType{ScalarType::fp32, {1, shortOutput ? 100 : 384, 4}}, "speaker_preds"));
    const auto path = dir / (name + ".mlmodelc");
    b.write(path);
    return path;
}

// Reads indexes up to 7 * 128 + 127 = 1023, so the input must hold at least 1024 values. The inner
// loop over r writes the same mean to the four places the model's tile fills.
std::vector<float> expectedEmbedding(const std::vector<float>& melFrames) {
    std::vector<float> out(512);
    for (int band = 0; band < 128; ++band) {
        double sum = 0;
        for (int t = 0; t < 8; ++t) sum += melFrames[static_cast<size_t>(t * 128 + band)];
        for (int r = 0; r < 4; ++r) out[static_cast<size_t>(r * 128 + band)] = static_cast<float>(sum / 8);
    }
    return out;
}

} // namespace kelvane::testing
