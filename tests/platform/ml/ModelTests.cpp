// Predictions through the model interface: inputs, outputs, backings, shapes and states.
#include "tests/platform/ml/EncoderAccuracy.h"
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace tolvek::ml::testing {
namespace {

// Exercises a loaded model from the caller's side. Tests typically build a program with the
// Harness builder, load it as a bundle, feed arrays through a dictionary provider and compare what
// comes back with values worked out from the source arrays. Along the way they pin down where
// outputs land, which element type and strides they have, which shapes are refused and how state
// passes between calls. Later tests also cover compiling packages, picking a function, concurrent
// use, a generated encoder and bundles built from a JSON description. Most refusals are expected
// as MLModelError, often matched on part of the message.
std::vector<float> values(const MLMultiArray& a) { return a.toFloats(); }

// Both outputs need both inputs, yet each is written over one of them. With a = 1 and b = 2 the
// results must be 3 and -1; if the sum reached a's memory before the difference was computed, the
// difference would read 3 - 2 = 1.
TEST(MlModel, BackingsMayBeTheInputArraysThemselves) {
    Harness h;
    Array a = randomArray({2, 3}, 1), b = randomArray({2, 3}, 2);
    Var va = h.input("a", a), vb = h.input("b", b);
    h.b.output(h.b.op("add", {{"x", va}, {"y", vb}}, OutType{ScalarType::fp32, {2, 3}}, "sum"));
    h.b.output(h.b.op("sub", {{"x", va}, {"y", vb}}, OutType{ScalarType::fp32, {2, 3}}, "diff"));
    auto model = h.load();
    MLMultiArray ia = toMultiArray(a), ib = toMultiArray(b);
    MLPredictionOptions options;
    options.outputBackings = {{"sum", ia}, {"diff", ib}}; // like h_out into h_in
    auto result = model->prediction(MLDictionaryFeatureProvider::of({{"a", ia}, {"b", ib}}), options);
    // Object identity is checked as well as contents, because a caller who supplies a backing
    // expects the result in that very array and not in an equal copy.
    EXPECT_TRUE(result->featureValue("sum")->multiArrayValue()->isSameObject(ia));
    EXPECT_TRUE(result->featureValue("diff")->multiArrayValue()->isSameObject(ib));
    // Expected values come from a and b, since ia and ib hold the results by now.
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(values(ia)[k], a.values[k] + b.values[k]);
        EXPECT_FLOAT_EQ(values(ib)[k], a.values[k] - b.values[k]);
    }
}

TEST(MlModel, ReadsAndWritesArraysWithPaddedStrides) {
    Harness h;
    Array x = randomArray({3, 5}, 3);
    h.b.output(h.b.op("mul", {{"x", h.input("x", x)}, {"y", h.b.scalar(2)}}, OutType{ScalarType::fp32, {3, 5}}, "y"));
    auto model = h.load();
    // [3, 5] stored with strides [16, 1]; the padding holds garbage that must be ignored.
    auto* memory = static_cast<float*>(std::aligned_alloc(64, 48 * sizeof(float)));
    for (int k = 0; k < 48; ++k) memory[k] = 1000.0f + static_cast<float>(k);
    MLMultiArray padded(memory, {3, 5}, MLMultiArrayDataType::float32, {16, 1}, [](void* p) { std::free(p); });
    // The loop counts elements row by row without the padding: k = 5 is row 1, column 0, which the
    // stride of 16 places at memory[16].
    for (std::int64_t k = 0; k < 15; ++k) padded.set(k, x.values[static_cast<std::size_t>(k)]);
    // The size, 48 floats or 192 bytes, is a multiple of the 64-byte alignment, as aligned_alloc
    // requires. The deleter passed to the array below frees this memory, so it must not be freed
    // here as well.
    auto* outMemory = static_cast<float*>(std::aligned_alloc(64, 48 * sizeof(float)));
    // A marker value in the whole buffer lets the final loop tell untouched padding from written
    // elements.
    for (int k = 0; k < 48; ++k) outMemory[k] = -1.0f;
    MLMultiArray backing(outMemory, {3, 5}, MLMultiArrayDataType::float32, {16, 1}, [](void* p) { std::free(p); });
    auto result = model->prediction(MLDictionaryFeatureProvider::of({{"x", padded}}), MLPredictionOptions{{{"y", backing}}});
    for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t c = 0; c < 16; ++c) {
            // Row r starts at r * 16 in the backing but at r * 5 in the packed input. Columns 5 to
            // 15 are padding and must still hold the marker, so a copy of whole 16-element rows
            // would fail here.
            if (c < 5) EXPECT_FLOAT_EQ(outMemory[r * 16 + c], 2.0f * x.values[static_cast<std::size_t>(r * 5 + c)]);
            else EXPECT_EQ(outMemory[r * 16 + c], -1.0f) << "padding written at row " << r;
        }
}

TEST(MlModel, OutputsTakeTheirDeclaredTypeOrTheBackingsType) {
    Harness h;
    // The values separate the conversions: 0.1 has no exact half, 1.5 and -2.25 do, and the
    // fractions and the negative sign show how the integer cast rounds.
    Array x{{1, 4}, {0.1f, 1.5f, -2.25f, 3.3f}};
    Var in = h.input("x", x);
    h.b.output(h.b.op("identity", {{"x", in}}, OutType{ScalarType::fp16, {1, 4}}, "half"));
    h.b.output(h.b.op("identity", {{"x", in}}, OutType{ScalarType::fp64, {1, 4}}, "wide"));
    h.b.output(h.b.op("cast", {{"x", in}, {"dtype", h.b.string("int32")}}, OutType{ScalarType::int32, {1, 4}}, "whole"));
    // The extra argument asks for a padded output. The strides checked below are [16, 1], so the
    // row of 4 elements occupies 16 places.
    h.b.output(h.b.op("identity", {{"x", in}}, OutType{ScalarType::fp32, {1, 4}}, "padded"), true);
    auto model = h.load();
    MLMultiArray wideBacking({1, 4}, MLMultiArrayDataType::float64);
    auto result = model->prediction(MLDictionaryFeatureProvider::of(h.feeds()), MLPredictionOptions{{{"wide", wideBacking}}});
    auto half = *result->featureValue("half")->multiArrayValue();
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half[0], halfToFloat(floatToHalf(0.1f)));
    // Guards the check before it: the half nearest to 0.1 differs from the float 0.1, so equality
    // here would mean the value was not rounded to half at all.
    EXPECT_NE(half[0], static_cast<double>(0.1f));
    auto wide = *result->featureValue("wide")->multiArrayValue();
    EXPECT_TRUE(wide.isSameObject(wideBacking));
    // Read through the raw pointer as double, which shows that the float result was widened into
    // the float64 backing and not stored in its own width.
    EXPECT_EQ(static_cast<double*>(wide.dataPointer())[3], static_cast<double>(3.3f));
    auto whole = *result->featureValue("whole")->multiArrayValue();
    EXPECT_EQ(whole.dataType(), MLMultiArrayDataType::int32);
    // The cast drops the fraction towards zero: -2.25 becomes -2, not -3, and 3.3 becomes 3.
    EXPECT_EQ(whole.toInt32s(), (std::vector<std::int32_t>{0, 1, -2, 3}));
    auto padded = *result->featureValue("padded")->multiArrayValue();
    EXPECT_EQ(padded.strides(), (std::vector<std::int64_t>{16, 1}));
    EXPECT_EQ(padded.toFloats(), x.values);
    // Names come back in the order in which the outputs were declared, not sorted.
    EXPECT_EQ(result->featureNames(), (std::vector<std::string>{"half", "wide", "whole", "padded"}));
}

TEST(MlModel, FlexibleInputsAcceptTheirShapesOnly) {
    Harness h;
    // The first list of a ShapeFlex holds whole shapes to choose from, the second a lower and
    // upper bound per dimension. So e takes 1 or 2 rows, while r takes 1 to 8 rows with its second
    // dimension fixed at 3.
    modelgen::ShapeFlex enumerated{{{1, 4}, {2, 4}}, {}};
    modelgen::ShapeFlex ranged{{}, {{1, 8}, {3, 3}}};
    Var e = h.b.input("e", MLMultiArrayDataType::float32, {1, 4}, enumerated);
    Var r = h.b.input("r", MLMultiArrayDataType::float32, {1, 3}, ranged);
    // The leading -1 leaves the row count open in the program, as it follows from the shape that
    // is fed.
    h.b.output(h.b.op("relu", {{"x", e}}, OutType{ScalarType::fp32, {-1, 4}}, "eo"));
    h.b.output(h.b.op("reduce_sum", {{"x", r}, {"axes", h.b.ints({1})}}, OutType{ScalarType::fp32, {-1}}, "ro"));
    auto model = h.load();
    const auto& c = *model->modelDescription().inputDescriptionsByName.at("e").multiArrayConstraint;
    EXPECT_EQ(c.shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
    EXPECT_EQ(c.shapeConstraint.enumeratedShapes.size(), 2u);
    const auto& rc = *model->modelDescription().inputDescriptionsByName.at("r").multiArrayConstraint;
    EXPECT_EQ(rc.shapeConstraint.sizeRangeForDimension.at(0).upperBound, 8);

    // Filling r with ones makes each of its rows sum to 3, whatever the row count. The contents of
    // e are left alone because only the shape of its output is checked.
    auto run = [&](std::int64_t eRows, std::int64_t rRows) {
        MLMultiArray ea({eRows, 4}, MLMultiArrayDataType::float32), ra({rRows, 3}, MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < ra.count(); ++k) ra.set(k, 1.0);
        return model->prediction(MLDictionaryFeatureProvider::of({{"e", ea}, {"r", ra}}));
    };
    auto ok = run(2, 8);
    EXPECT_EQ(ok->featureValue("eo")->multiArrayValue()->shape(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(ok->featureValue("ro")->multiArrayValue()->toFloats(), std::vector<float>(8, 3.0f));
    EXPECT_NO_THROW(run(1, 1));
    // In each pair one input is wrong and the other valid, so a refusal has a single cause: 3 rows
    // is not among the shapes listed for e, and 9 rows is past the upper bound of 8 for r.
    for (auto [eRows, rRows] : std::vector<std::pair<int, int>>{{3, 1}, {1, 9}}) {
        try {
            run(eRows, rRows);
            ADD_FAILURE() << "shape accepted";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType);
            EXPECT_NE(std::string(error.what()).find("does not accept"), std::string::npos) << error.what();
        }
    }
}

TEST(MlModel, StatefulModelCarriesItsStateAcrossPredictions) {
    Harness h;
    Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 4});
    // The state is kept as float16 although the sum is computed in fp32, so the update has to
    // convert on its way back. The values used here are small multiples of one half, which float16
    // holds exactly.
    Var s = h.b.state("total", MLMultiArrayDataType::float16, {1, 4});
    Var old = h.b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, {1, 4}});
    Var sum = h.b.op("add", {{"x", old}, {"y", x}}, OutType{ScalarType::fp32, {1, 4}});
    Var stored = h.b.op("coreml_update_state", {{"state", s}, {"value", sum}}, OutType{ScalarType::fp32, {1, 4}});
    h.b.output(h.b.op("identity", {{"x", stored}}, OutType{ScalarType::fp32, {1, 4}}, "y"));
    auto model = h.load();
    EXPECT_EQ(model->modelDescription().stateDescriptionsByName.count("total"), 1u);
    MLMultiArray in({1, 4}, MLMultiArrayDataType::float32);
    for (int k = 0; k < 4; ++k) in.set(k, k + 0.5);
    auto provider = MLDictionaryFeatureProvider::of({{"x", in}});
    auto state = model->makeState();
    // A second state from the same model must start fresh and stay untouched by the predictions
    // made with the first.
    auto other = model->makeState();
    // The first call leaves k + 0.5 in the state and the second adds the same again, giving 2k +
    // 1: for k = 3 the total goes from 0 to 3.5 to 7.
    model->prediction(provider, *state);
    auto second = model->prediction(provider, *state);
    EXPECT_EQ(second->featureValue("y")->multiArrayValue()->toFloats(), (std::vector<float>{1, 3, 5, 7}));
    EXPECT_EQ(state->multiArray("total").toFloats(), (std::vector<float>{1, 3, 5, 7}));
    EXPECT_EQ(state->multiArray("total").dataType(), MLMultiArrayDataType::float16);
    auto fresh = model->prediction(provider, *other);
    EXPECT_EQ(fresh->featureValue("y")->multiArrayValue()->toFloats(), (std::vector<float>{0.5, 1.5, 2.5, 3.5}));
    // A model with state refuses a prediction that brings none, rather than starting from zeros
    // unasked.
    EXPECT_THROW(model->prediction(provider), MLModelError);
}

TEST(MlModel, PackageCompilesIntoALoadableBundle) {
    Harness h;
    ScopedModelCache cache(h.dir() + "/cache");
    Array x = randomArray({2, 2}, 4);
    h.b.output(h.b.op("relu", {{"x", h.input("x", x)}}, OutType{ScalarType::fp32, {2, 2}}, "y"));
    const auto package = std::filesystem::path(h.dir()) / "Model.mlpackage";
    h.b.writePackage(package);
    // Given no destination, compileModel picks the bundle's location itself. The last loop of this
    // test walks the parent directory of that location to see what else was put there.
    const auto compiled = MLModel::compileModel(package);
    EXPECT_EQ(compiled.extension(), ".mlmodelc");
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
    auto result = MLModel::load(compiled)->prediction(MLDictionaryFeatureProvider::of(h.feeds()));
    std::vector<float> want;
    for (float v : x.values) want.push_back(std::max(v, 0.0f));
    EXPECT_EQ(result->featureValue("y")->multiArrayValue()->toFloats(), want);

    const auto destination = std::filesystem::path(h.dir()) / "Beside.mlmodelc";
    // With a destination the bundle goes exactly there, and the second call to the same place must
    // fail, not replace it.
    MLModel::compileModel(package, destination);
    EXPECT_NO_THROW(MLModel::load(destination));
    EXPECT_THROW(MLModel::compileModel(package, destination), MLModelError) << "an existing bundle is never overwritten";

    // A package whose program is broken compiles to nothing.
    std::ofstream(package / "Data/Model/model.mil") << "program(1.0) { func main(";
    const auto broken = std::filesystem::path(h.dir()) / "Broken.mlmodelc";
    // The stream that replaced the program text was a temporary, closed at the end of its
    // statement, so the truncated program is on disk before this compile reads it. Both forms of
    // compileModel must fail and leave no partial bundle behind.
    EXPECT_THROW(MLModel::compileModel(package, broken), MLModelError);
    EXPECT_FALSE(std::filesystem::exists(broken));
    EXPECT_THROW(MLModel::compileModel(package), MLModelError);
    for (const auto& entry : std::filesystem::directory_iterator(compiled.parent_path()))
        EXPECT_EQ(entry.path(), compiled) << "a failed compile leaves nothing in the cache";
}

TEST(MlModel, DescriptionCarriesMetadataFunctionsAndConfiguration) {
    Harness h;
    Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 2});
    h.b.output(h.b.op("relu", {{"x", x}}, OutType{ScalarType::fp32, {1, 2}}, "y"));
    // From here on the builder adds to the new function. Both functions use the feature names x
    // and y, so the same provider can drive either one and the numbers show which one ran.
    h.b.addFunction("double");
    Var x2 = h.b.input("x", MLMultiArrayDataType::float32, {1, 2});
    h.b.output(h.b.op("mul", {{"x", x2}, {"y", h.b.scalar(2)}}, OutType{ScalarType::fp32, {1, 2}}, "y"));
    h.b.setMetadata("author", "tests");
    h.b.setCreatorDefined("config", "{\"chunk_size\": 8}");
    const auto path = h.writeBundle();
    MLModelConfiguration config;
    config.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    config.functionName = "double";
    auto model = MLModel::load(path, config);
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // Pins the numeric value of the enumerator too, so that reordering the enumeration is noticed.
    EXPECT_EQ(static_cast<int>(model->configuration().computeUnits), 3);
    const auto& d = model->modelDescription();
    EXPECT_EQ(d.metadata.at("author"), "tests");
    EXPECT_EQ(d.creatorDefinedMetadata->at("config"), "{\"chunk_size\": 8}");
    // The names are listed alphabetically, not in the order in which the functions were added.
    EXPECT_EQ(d.functionNames, (std::vector<std::string>{"double", "main"}));
    MLMultiArray in({1, 2}, MLMultiArrayDataType::float32);
    in.set(0, -1.0);
    in.set(1, 3.0);
    auto provider = MLDictionaryFeatureProvider::of({{"x", in}});
    EXPECT_EQ(model->prediction(provider)->featureValue("y")->multiArrayValue()->toFloats(), (std::vector<float>{-2, 6}));
    // Loading without a configuration runs main: relu turns -1 and 3 into 0 and 3, where the
    // function chosen above doubled them to -2 and 6.
    EXPECT_EQ(MLModel::load(path)->prediction(provider)->featureValue("y")->multiArrayValue()->toFloats(), (std::vector<float>{0, 3}));
    config.functionName = "missing";
    EXPECT_THROW(MLModel::load(path, config), MLModelError);
}

TEST(MlModel, RefusesInputsAndBackingsThatDoNotFit) {
    Harness h;
    Array x = randomArray({2, 3}, 5);
    h.b.output(h.b.op("relu", {{"x", h.input("x", x)}}, OutType{ScalarType::fp32, {2, 3}}, "y"));
    auto model = h.load();
    MLMultiArray good = toMultiArray(x);
    // One refused request, with a fragment of the message it must produce. Matching a fragment
    // that names the feature or shape makes sure the request failed for the intended reason.
    struct Case {
        std::string name;
        std::map<std::string, MLMultiArray> inputs;
        MLPredictionOptions options;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing input", {}, {}, "Feature x is required but not specified."},
        {"integer array", {{"x", MLMultiArray({2, 3}, MLMultiArrayDataType::int32)}}, {}, "must hold float32 values"},
        {"wrong shape", {{"x", MLMultiArray({3, 2}, MLMultiArrayDataType::float32)}}, {}, "has shape [3, 2]"},
        {"misshapen backing",
         {{"x", good}},
         {{{"y", MLMultiArray({6}, MLMultiArrayDataType::float32)}}},
         "output backing 'y' has shape [6]"},
        {"unknown backing", {{"x", good}}, {{{"z", MLMultiArray({2, 3}, MLMultiArrayDataType::float32)}}}, "names no output"},
    };
    // The same model serves the whole table, so a refused request must also leave it able to judge
    // the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model->prediction(MLDictionaryFeatureProvider::of(c.inputs), c.options);
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(MlModel, RunsPredictionsConcurrentlyAndInBatches) {
    Harness h;
    Array w = randomArray({16, 16}, 6);
    Var x = h.b.input("x", MLMultiArrayDataType::float32, {4, 16});
    Var y = h.b.op("linear", {{"x", x}, {"weight", h.b.constant(w.values, w.shape)}}, OutType{ScalarType::fp32, {4, 16}});
    h.b.output(h.b.op("tanh", {{"x", y}}, OutType{ScalarType::fp32, {4, 16}}, "y"));
    const auto path = h.writeBundle();
    auto shared = MLModel::load(path);
    // Loaded from the same bundle as the first, so the threads below exercise both sharing one
    // model and running two models side by side.
    auto second = MLModel::load(path);
    std::vector<std::shared_ptr<const MLFeatureProvider>> inputs;
    std::vector<std::vector<float>> expected;
    for (int i = 0; i < 6; ++i) {
        auto provider = std::make_shared<MLDictionaryFeatureProvider>(
            MLDictionaryFeatureProvider::of({{"x", toMultiArray(randomArray({4, 16}, 100 + i))}}));
        // Reference results are taken one at a time before any thread starts. Later runs are
        // compared for exact equality, so concurrency may not change even the last bit of a
        // result.
        expected.push_back(shared->prediction(*provider)->featureValue("y")->multiArrayValue()->toFloats());
        inputs.push_back(provider);
    }
    auto batch = shared->predictions(inputs);
    ASSERT_EQ(batch.size(), inputs.size());
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i]->featureValue("y")->multiArrayValue()->toFloats(), expected[i]);
    std::vector<std::thread> threads;
    // Threads count mismatches in an atomic, and the test checks the total after joining them,
    // when no thread can still be adding to it.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const auto& model = t % 2 ? shared : second;
            for (int round = 0; round < 25; ++round) {
                // Offsetting by t gives the four threads different inputs in the same round: in
                // round 5 thread 0 uses input 5 and thread 1 wraps to input 0. Results leaking
                // from one call into another would therefore show.
                const std::size_t i = static_cast<std::size_t>((t + round) % 6);
                if (model->prediction(*inputs[i])->featureValue("y")->multiArrayValue()->toFloats() != expected[i]) ++mismatches;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace tolvek::ml::testing

#include "tools/modelgen/ConformerEncoder.h"

namespace tolvek::ml::testing {
namespace {

// Two layers of width 32 over 61 frames of 16 mel bins.
modelgen::ConformerEncoderConfig smallConformer() {
    modelgen::ConformerEncoderConfig config;
    config.layers = 2;
    config.dModel = 32;
    // The width of 32 divides evenly by 4, giving 8 per head.
    config.heads = 4;
    config.ffDim = 64;
    config.melBins = 16;
    config.frames = 61;
    config.subsamplingChannels = 8;
    return config;
}

TEST(MlModel, GeneratedConformerEncoderRunsEndToEnd) {
    Harness h;
    const auto info = modelgen::buildConformerEncoder(h.b, smallConformer());
    // An odd frame count rounds up when halved, as in (61 + 1) / 2 = 31, so the chosen 61 covers
    // rounding that an even power of two would hide.
    EXPECT_EQ(info.outputFrames, 8); // 61 -> 31 -> 16 -> 8
    EXPECT_GT(info.flops, 0.0);
    auto model = h.load();
    MLMultiArray mel({1, 16, 61}, MLMultiArrayDataType::float32), length({1}, MLMultiArrayDataType::int32);
    const auto noise = randomArray({1, 16, 61}, 9);
    mel.assignFloats(noise.values.data());
    // The length equals the full 61 frames, so nothing counts as padding and the reported output
    // length must be all 8 frames.
    length.set(0, 61);
    auto result = model->prediction(MLDictionaryFeatureProvider::of({{"mel", mel}, {"mel_length", length}}));
    auto encoder = *result->featureValue("encoder")->multiArrayValue();
    EXPECT_EQ(encoder.shape(), (std::vector<std::int64_t>{1, 32, 8}));
    for (float v : encoder.toFloats()) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(result->featureValue("encoder_length")->multiArrayValue()->toInt32s(), std::vector<std::int32_t>{8});
}

} // namespace
} // namespace tolvek::ml::testing

#include "tools/modelgen/Description.h"

namespace tolvek::ml::testing {
namespace {

TEST(MlModel, SmallEncoderStaysWithinTheAccuracyBoundsOnEveryPath) { checkEncoderAccuracy(smallConformer(), false); }

TEST(MlModel, WeightsStayWithTheModelWhenItsBundleIsDeleted) {
    // The weight file stays mapped for as long as the model lives; products pack their
    // weights on first use, after the bundle is gone.
    for (auto storage : {WeightStorage::int8, WeightStorage::fp32, WeightStorage::palettized4}) {
        SCOPED_TRACE(static_cast<int>(storage));
        Harness h;
        const Array x = randomArray({3, 40}, 1);
        // A constant weight makes the answer independent of the column: every one of the 24
        // outputs of a row is half the sum of that row's 40 inputs.
        const std::vector<float> w(40 * 24, 0.5f);
        h.b.output(h.b.op("linear", {{"x", h.input("x", x)}, {"weight", h.b.constant(w, {24, 40}, storage)}},
                          OutType{ScalarType::fp32, {3, 24}}, "y"));
        const auto bundle = h.writeBundle();
        auto model = MLModel::load(bundle);
        // The bundle is removed between loading and the first prediction, the very order that
        // would break a model that opens its weights again on first use.
        std::filesystem::remove_all(bundle);
        const auto y = model->prediction(MLDictionaryFeatureProvider::of(h.feeds()))->featureValue("y")->multiArrayValue()->toFloats();
        for (std::int64_t r = 0; r < 3; ++r) {
            double sum = 0;
            for (std::int64_t p = 0; p < 40; ++p) sum += 0.5 * x.values[static_cast<std::size_t>(r * 40 + p)];
            for (std::int64_t c = 0; c < 24; ++c) EXPECT_NEAR(y[static_cast<std::size_t>(r * 24 + c)], sum, 1e-5);
        }
    }
}

TEST(MlModel, GeneratorDescriptionsBuildWorkingBundles) {
    // The 3 by 4 weight copies the first three elements of x into y, so the softmax sees plain
    // input values and its result can be worked out by hand.
    const std::string description = R"({
        "inputs": [{"name": "x", "dataType": "float32", "shape": [1, 4]}],
        "constants": [{"name": "w", "shape": [3, 4], "values": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], "storage": "int8"}],
        "ops": [{"op": "linear", "args": {"x": "x", "weight": "w"}, "outputs": [{"name": "y", "shape": [1, 3]}]},
                {"op": "softmax", "args": {"x": "y"}, "params": {"axis": {"int": -1}}, "outputs": [{"name": "p", "shape": [1, 3]}]}],
        "outputs": [{"name": "p"}],
        "creatorDefined": {"config": "{}"}})";
    Harness h;
    const auto path = std::filesystem::path(h.dir()) / "Described.mlmodelc";
    modelgen::buildFromDescription(description).write(path);
    auto model = MLModel::load(path);
    EXPECT_EQ(model->modelDescription().creatorDefinedMetadata->at("config"), "{}");
    MLMultiArray x({1, 4}, MLMultiArrayDataType::float32);
    // Just element 1 is set; the expected value counts on the rest being zero. The softmax then
    // weighs 1, 3 and 1, and the middle share is 3 / 5 = 0.6.
    x.set(1, std::log(3.0));
    const auto p = model->prediction(MLDictionaryFeatureProvider::of({{"x", x}}))->featureValue("p")->multiArrayValue()->toFloats();
    EXPECT_NEAR(p[1], 0.6, 1e-6); // softmax of [0, ln 3, 0]
    // An operation that reads a name nothing defines must fail while the description is being
    // built, before any bundle is written.
    EXPECT_THROW(modelgen::buildFromDescription(R"({"ops": [{"op": "relu", "args": {"x": "nowhere"}, "outputs": []}]})"),
                 std::runtime_error);
}

} // namespace
} // namespace tolvek::ml::testing
