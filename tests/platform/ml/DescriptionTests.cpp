// What a model's description says (declared shapes, creator metadata) and how its outputs
// are laid out in memory.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/OutputLayout.h"

#include <fstream>
#include <sstream>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;

// Restores the process-wide padding switch a test changes.
class PaddedOutputs {
public:
    // The old value is read in the initialiser, before the body overwrites it. The destructor puts
    // it back even when a failed ASSERT leaves the test early.
    explicit PaddedOutputs(bool on) : saved_(paddedOutputs()) { setPaddedOutputs(on); }
    ~PaddedOutputs() { setPaddedOutputs(saved_); }

private:
    bool saved_;
};

// Every element read through the array's strides, in row-major order.
std::vector<double> stridedValues(const MLMultiArray& a) {
    std::vector<double> values;
    for (std::int64_t i = 0; i < a.count(); ++i) {
        std::int64_t rem = i, offset = 0;
        // Peels the row-major index from the last dimension, which varies fastest. With shape {1,
        // 4, 6} and strides {24, 1, 4}, index 7 gives 7 % 6 = 1, adding 4, then 1 % 4 = 1, adding
        // 1: offset 5.
        for (std::size_t k = a.shape().size(); k-- > 0;) {
            offset += (rem % a.shape()[k]) * a.strides()[k];
            rem /= a.shape()[k];
        }
        values.push_back(a.valueAtOffset(offset));
    }
    return values;
}

TEST(MlLayout, PaddedAndTransposedOutputsReadThroughStridesEqualContiguousOnes) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> shape;
        OutputLayout layout;
        bool padSwitch;
        ScalarType type;
        std::vector<std::int64_t> strides;
    };
    // Strides count elements, not bytes. A padded row of 589 takes 592. In the transposed and
    // padded case dimension 1 is innermost, its 3 values padded to 16, and 5 such rows make the
    // outer stride 80. Under the switch even a row of 16 grows to 32, so a gap exists there too.
    const std::vector<Case> cases{
        {"plain", {3, 5}, {}, false, ScalarType::fp32, {5, 1}},
        {"padded rows (the mask of 589 frames)", {3, 589}, {true, false}, false, ScalarType::fp32, {592, 1}},
        {"transposed (hidden-major)", {1, 4, 6}, {false, true}, false, ScalarType::fp32, {24, 1, 4}},
        {"transposed and padded", {2, 3, 5}, {true, true}, false, ScalarType::fp16, {80, 1, 16}},
        {"padding switch on a plain output", {2, 16}, {}, true, ScalarType::fp32, {32, 1}},
        {"padding switch on four dimensions (f16 logits)", {1, 2, 3, 4}, {}, true, ScalarType::fp16, {96, 48, 16, 1}},
        {"padding switch leaves one dimension alone", {7}, {}, true, ScalarType::fp32, {1}},
        {"padding switch on a transposed output", {2, 3}, {false, true}, true, ScalarType::fp32, {1, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the harness and alive through the run, because the switch is
        // process-wide and has to hold while the outputs are laid out.
        PaddedOutputs scope(c.padSwitch);
        Harness h;
        const Array x = randomArray(c.shape, 40);
        Var in = h.input("x", x);
        h.b.output(h.b.op("identity", {{"x", in}}, OutType{c.type, c.shape}, "y"), c.layout);
        h.b.output(h.b.op("identity", {{"x", in}}, OutType{c.type, c.shape}, "contiguous"));
        auto outputs = h.run();
        const auto& y = outputs.at("y");
        EXPECT_EQ(y.strides(), c.strides);
        EXPECT_EQ(y.toFloats(), outputs.at("contiguous").toFloats());
        // Uses only the published shape and strides, so a wrong stride shows up here even if
        // toFloats() agrees with the layout.
        EXPECT_EQ(stridedValues(y), stridedValues(outputs.at("contiguous")));
        // The switch pads the default-layout output as well, so it is expected to be contiguous
        // only with the switch off.
        if (!c.padSwitch) {
            EXPECT_TRUE(outputs.at("contiguous").isContiguous());
        }
        for (std::int64_t i = 0; i < y.count(); ++i) ASSERT_EQ(y[i], outputs.at("contiguous")[i]) << "element " << i;
    }
}

TEST(MlLayout, OpenDimensionsReadAsZeroAndTheDefaultShapeStaysApart) {
    Harness h;
    using modelgen::ShapeFlex;
    // The four shapes differ only in the middle dimension, so that one reads as 0 while 1 and 400
    // stay.
    Var buckets = h.b.input("feats", MLMultiArrayDataType::float32, {1, 512, 400},
                            ShapeFlex{{{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}, {}});
    // Each pair is a lower and an upper bound, and -1 leaves the upper end open. The default
    // length 16000 survives only in defaultShape.
    Var wave = h.b.input("waveform", MLMultiArrayDataType::float32, {1, 16000}, ShapeFlex{{}, {{1, 1}, {1, -1}}});
    Var tokens = h.b.input("input_ids", MLMultiArrayDataType::int32, {1, 2}, ShapeFlex{{}, {{1, 1}, {2, 512}}});
    // A single listed shape leaves nothing to vary, so no dimension reads as 0.
    Var fixed = h.b.input("speaker", MLMultiArrayDataType::float32, {1, 3}, ShapeFlex{{{1, 3}}, {}});
    h.b.output(h.b.op("reduce_sum", {{"x", buckets}, {"axes", h.b.ints({2})}}, OutType{ScalarType::fp32, {1, -1}}, "frames"));
    h.b.output(h.b.op("relu", {{"x", wave}}, OutType{ScalarType::fp32, {1, -1}}, "audio"));
    h.b.output(h.b.op("identity", {{"x", tokens}}, OutType{ScalarType::int32, {1, -1}}, "ids"));
    h.b.output(h.b.op("relu", {{"x", fixed}}, OutType{ScalarType::fp32, {1, 3}}, "embedding"));
    auto model = h.load();
    const auto& d = model->modelDescription();
    struct Row {
        // Points into the model's own description, letting one table cover inputs and outputs; the
        // model must outlive the rows.
        const std::map<std::string, MLFeatureDescription>* features;
        std::string name;
        std::vector<std::int64_t> shape, defaultShape;
    };
    for (const Row& r : std::vector<Row>{{&d.inputDescriptionsByName, "feats", {1, 0, 400}, {1, 512, 400}},
                                         {&d.inputDescriptionsByName, "waveform", {1, 0}, {1, 16000}},
                                         {&d.inputDescriptionsByName, "input_ids", {1, 0}, {1, 2}},
                                         {&d.inputDescriptionsByName, "speaker", {1, 3}, {1, 3}},
                                         {&d.outputDescriptionsByName, "frames", {1, 0}, {1, 0}},
                                         {&d.outputDescriptionsByName, "audio", {1, 0}, {1, 0}},
                                         {&d.outputDescriptionsByName, "embedding", {1, 3}, {1, 3}}}) {
        SCOPED_TRACE(r.name);
        const auto& c = *r.features->at(r.name).multiArrayConstraint;
        EXPECT_EQ(c.shape, r.shape);
        EXPECT_EQ(c.defaultShape, r.defaultShape);
    }
    // An output the program leaves open reads as 0 even when an older description gave 1.
    std::stringstream text;
    text << std::ifstream(model->bundlePath() / bundle::kMetadataFile).rdbuf();
    std::string metadata = text.str();
    const auto at = metadata.find("\"name\": \"audio\"");
    ASSERT_NE(at, std::string::npos);
    // Finds the first 0 that ends a line after this output's shape key, so the edit relies on the
    // name preceding the shape and on one number per line. If nothing matches, replace() throws
    // and the test fails.
    const auto shapeAt = metadata.find("0\n", metadata.find("\"shape\"", at));
    metadata.replace(shapeAt, 1, "1");
    // The temporary stream closes at the end of this statement, so the edited metadata is on disk
    // before the bundle is loaded again.
    std::ofstream(model->bundlePath() / bundle::kMetadataFile, std::ios::trunc) << metadata;
    EXPECT_EQ(MLModel::load(model->bundlePath())->modelDescription().outputDescriptionsByName.at("audio").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 0}));
}

TEST(MlLayout, ARefusedInputIsToldWhatTheConstraintAccepts) {
    Harness h;
    using modelgen::ShapeFlex;
    Var e = h.b.input("feats", MLMultiArrayDataType::float32, {1, 2, 4}, ShapeFlex{{{1, 2, 4}, {1, 3, 4}}, {}});
    Var r = h.b.input("waveform", MLMultiArrayDataType::float32, {1, 8}, ShapeFlex{{}, {{1, 1}, {4, -1}}});
    Var t = h.b.input("ids", MLMultiArrayDataType::int32, {1, 2}, ShapeFlex{{}, {{1, 1}, {2, 6}}});
    Var f = h.b.input("fixed", MLMultiArrayDataType::float32, {2, 2});
    for (const Var& v : {e, r, f}) h.b.output(h.b.op("relu", {{"x", v}}, OutType{ScalarType::fp32, v.shape}, v.name + "_out"));
    h.b.output(h.b.op("identity", {{"x", t}}, OutType{ScalarType::int32, t.shape}, "ids_out"));
    auto model = h.load();
    // Builds a new map on each call, so the bad array put in for one case does not carry over to
    // the next.
    auto good = [] {
        return std::map<std::string, MLMultiArray>{{"feats", MLMultiArray({1, 3, 4}, MLMultiArrayDataType::float32)},
                                                   {"waveform", MLMultiArray({1, 100}, MLMultiArrayDataType::float32)},
                                                   {"ids", MLMultiArray({1, 6}, MLMultiArrayDataType::int32)},
                                                   {"fixed", MLMultiArray({2, 2}, MLMultiArrayDataType::float32)}};
    };
    // With this baseline accepted, a later refusal can be put down to the one input that was
    // replaced.
    EXPECT_NO_THROW(model->prediction(MLDictionaryFeatureProvider::of(good())));
    struct Case {
        std::string input;
        std::vector<std::int64_t> shape;
        std::string message;
    };
    // The sizes sit just past the limits: 3 is below the lower bound 4, and 7 is above the upper
    // bound 6. Messages are matched as substrings; the first case spells out the full sentence,
    // the others only the part in brackets.
    for (const Case& c : std::vector<Case>{
             {"feats",
              {1, 4, 4},
              "input 'feats' has shape [1, 4, 4], which the model does not accept (it takes one of the shapes [1, 2, 4], [1, 3, 4])"},
             {"waveform", {1, 3}, "(it takes sizes [1] x [4...])"},
             {"ids", {1, 7}, "(it takes sizes [1] x [2...6])"},
             {"fixed", {2, 3}, "(it takes shape [2, 2])"}}) {
        SCOPED_TRACE(c.input);
        auto inputs = good();
        // Keeps the data type of the array it replaces, so only the shape is wrong.
        inputs[c.input] = MLMultiArray(c.shape, inputs[c.input].dataType());
        try {
            model->prediction(MLDictionaryFeatureProvider::of(inputs));
            // Reached only if the prediction returned. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::featureType);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(MlDescription, CreatorMetadataAbsentReadsAsAbsentAndEmptyAsEmpty) {
    struct Case {
        std::string name;
        std::function<void(ModelBuilder&)> set;
        // The optional keeps two states apart that a plain map would merge: nullopt for metadata
        // left out, an empty map for metadata present with no entries.
        std::optional<std::map<std::string, std::string>> want;
    };
    const std::string config = R"({"frame_rate": 10, "n_speakers": 4})";
    const std::vector<Case> cases{
        {"left out", [](ModelBuilder& b) { b.omitCreatorDefined(); }, std::nullopt},
        {"empty", [](ModelBuilder&) {}, std::map<std::string, std::string>{}},
        {"strings holding JSON and integers",
         [&](ModelBuilder& b) {
             // Both values must come back as the same strings, neither parsed as JSON nor turned
             // into a number.
             b.setCreatorDefined("config", config);
             b.setCreatorDefined("chunk_len", "-12");
         },
         std::map<std::string, std::string>{{"chunk_len", "-12"}, {"config", config}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.b.output(h.b.op("relu", {{"x", h.input("x", randomArray({1, 2}, 41))}}, OutType{ScalarType::fp32, {1, 2}}, "y"));
        c.set(h.b);
        EXPECT_EQ(h.load()->modelDescription().creatorDefinedMetadata, c.want);
    }
}

TEST(MlDescription, FlexibleInputsCarryTheShapeMarkerInTheProgram) {
    // Only the opening of the marker is matched, so the sizes that follow it are not checked here.
    const std::string marker = "[FlexibleShapeInformation =";
    struct Case {
        std::string name;
        modelgen::ShapeFlex flex;
        bool markerOn;
        bool present;
    };
    for (const Case& c : std::vector<Case>{{"ranged", {{}, {{1, 1}, {2, 512}}}, true, true},
                                           {"enumerated", {{{1, 4}, {1, 8}}, {}}, true, true},
                                           {"fixed", {}, true, false},
                                           {"left out on request", {{}, {{1, 1}, {2, 512}}}, false, false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        Var x = h.b.input("x", MLMultiArrayDataType::float32, {1, 4}, c.flex);
        h.b.output(h.b.op("relu", {{"x", x}}, OutType{ScalarType::fp32, x.shape}, "y"));
        // Set before the bundle is written, since the test looks for the marker in the program
        // text on disk.
        h.b.setFlexibleShapeMarker(c.markerOn);
        const auto path = h.writeBundle();
        std::stringstream text;
        text << std::ifstream(path / bundle::kProgramFile).rdbuf();
        EXPECT_EQ(text.str().find(marker) != std::string::npos, c.present);
        const auto program = mil::parseProgram(text.str());
        // rfind with position 0 can match only at the start, so this asks whether the first
        // function's attributes begin with the marker; the search above accepts it anywhere in the
        // text.
        EXPECT_EQ(program.functions.at(0).attributeText.rfind(marker, 0) == 0, c.present) << program.functions.at(0).attributeText;
        // Loading has to work in the last case too, where the input is ranged but the program
        // carries no marker.
        EXPECT_NO_THROW(MLModel::load(path));
    }
}

} // namespace
} // namespace tolvek::ml::testing
