// States: one state serving the functions of its bundle, copies and restores, and writes of
// one slice that leave the rest of a state untouched.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"

#include <cstring>

namespace tolvek::ml::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPositions = 8;
// Row-major, so one position is 2 * 4 = 8 consecutive elements and the whole cache 64; the tests
// index it as position * 8 + offset. The three functions and their states have to agree on this
// shape for one state to serve them all.
const std::vector<std::int64_t> kCache{1, kPositions, 2, 4}; // [1, positions, heads, head size]

// Writes `rows` (shape [1, n, 2, 4]) into the cache state at `position` and returns the
// updated cache.
Var writeRows(ModelBuilder& b, const Var& state, const Var& cache, const Var& rows, const Var& position, std::int64_t n) {
    // The slice starts at [0, position, 0, 0]. The position can be a constant or a model input, so
    // the start is computed inside the program; position 3 gives [0, 3, 0, 0].
    Var begin = b.op("concat", {{"values", std::vector<Var>{b.ints({0}), position, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                     OutType{ScalarType::int32, {4}});
    // The end is exclusive: begin plus the extent of the rows. One row at position 3 ends at [1,
    // 4, 2, 4], so only elements 24 to 31 are replaced.
    Var end = b.op("add", {{"x", begin}, {"y", b.ints({1, static_cast<std::int32_t>(n), 2, 4})}}, OutType{ScalarType::int32, {4}});
    Var updated =
        b.op("slice_update", {{"x", cache}, {"update", rows}, {"begin", begin}, {"end", end}}, OutType{ScalarType::fp16, kCache});
    // The slice update yields a new value and leaves the state alone; this op is what stores it.
    // Without it a later call would not see the rows.
    b.op("coreml_update_state", {{"state", state}, {"value", updated}}, OutType{ScalarType::fp16, kCache});
    return updated;
}

// "prefill" writes a prompt of three positions, "generate" writes one token at a position
// and returns a reduction over the whole cache; "both" does the two in one call.
void buildPocketState(ModelBuilder& b) {
    // Weights each position by its own constant before summing over positions, leaving shape [1,
    // 2, 4]. A plain sum would not notice rows written at the wrong position, since moving them
    // leaves the total as it was.
    auto summary = [&](const Var& cache) {
        Var scaled =
            b.op("mul", {{"x", cache}, {"y", b.constant(randomArray({1, kPositions, 1, 1}, 60).values, {1, kPositions, 1, 1})}},
                 OutType{ScalarType::fp32, kCache});
        b.output(b.op("reduce_sum", {{"x", scaled}, {"axes", b.ints({1})}}, OutType{ScalarType::fp32, {1, 2, 4}}, "y"));
    };
    {
        // Each function declares the state again with the same name, type and shape, which lets a
        // state made for one function be handed to another.
        Var s = b.state("k_cache0", MLMultiArrayDataType::float16, kCache);
        Var prompt = b.input("prompt", MLMultiArrayDataType::float32, {1, 3, 2, 4});
        Var cache = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, kCache});
        summary(writeRows(b, s, cache, prompt, b.ints({0}), 3));
    }
    // Ops added before this call belong to the function the builder was constructed with,
    // "prefill" in these tests; those after it go to "generate".
    b.addFunction("generate");
    {
        Var s = b.state("k_cache0", MLMultiArrayDataType::float16, kCache);
        Var token = b.input("token", MLMultiArrayDataType::float32, {1, 1, 2, 4});
        Var position = b.input("position", MLMultiArrayDataType::int32, {1});
        Var cache = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, kCache});
        summary(writeRows(b, s, cache, token, position, 1));
    }
    b.addFunction("both");
    {
        Var s = b.state("k_cache0", MLMultiArrayDataType::float16, kCache);
        Var prompt = b.input("prompt", MLMultiArrayDataType::float32, {1, 3, 2, 4});
        Var token = b.input("token", MLMultiArrayDataType::float32, {1, 1, 2, 4});
        Var position = b.input("position", MLMultiArrayDataType::int32, {1});
        Var cache = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, kCache});
        // The returned cache is dropped because only the stored state matters here; the next read
        // picks it up.
        writeRows(b, s, cache, prompt, b.ints({0}), 3);
        // The state has to be read again after the prompt is stored. Building the token's update
        // on the earlier `cache` would store a value without the prompt rows and so wipe them.
        Var again = b.op("read_state", {{"input", s}}, OutType{ScalarType::fp16, kCache});
        summary(writeRows(b, s, again, token, position, 1));
    }
}

// Loads the bundle anew for one function, so the models in a test are separate objects that share
// only the bundle path.
std::shared_ptr<MLModel> loadFunction(const fs::path& bundle, const std::string& function) {
    MLModelConfiguration config;
    config.functionName = function;
    return MLModel::load(bundle, config);
}

MLMultiArray array(const Array& a) { return toMultiArray(a); }

MLMultiArray position(std::int32_t p) {
    MLMultiArray pos({1}, MLMultiArrayDataType::int32);
    pos.set(0, p);
    return pos;
}

// Copies the raw storage, 64 * 2 = 128 bytes for the cache. Comparing bytes instead of converted
// numbers also tells apart 0.0 and -0.0, and the copy does not follow later writes to the array.
std::vector<std::uint8_t> bytesOf(const MLMultiArray& a) {
    const auto* p = static_cast<const std::uint8_t*>(a.dataPointer());
    return {p, p + a.count() * static_cast<std::int64_t>(elementSize(a.dataType()))};
}

TEST(MlState, AStateMadeByOneFunctionServesTheOthersOfItsBundle) {
    Harness h;
    h.b = ModelBuilder("prefill");
    buildPocketState(h.b);
    const fs::path bundle = h.writeBundle();
    auto prefill = loadFunction(bundle, "prefill"), generate = loadFunction(bundle, "generate"), both = loadFunction(bundle, "both");
    const Array prompt = randomArray({1, 3, 2, 4}, 61), token = randomArray({1, 1, 2, 4}, 62);

    // The state comes from "generate" although "prefill" writes to it first: the function that
    // makes a state need not be the one that uses it first.
    auto state = generate->makeState();
    prefill->prediction(MLDictionaryFeatureProvider::of({{"prompt", array(prompt)}}), *state);
    auto stepped = generate->prediction(MLDictionaryFeatureProvider::of({{"token", array(token)}, {"position", position(3)}}), *state);

    auto single = both->makeState();
    // The one-call run is the reference for the two-call run. Both write the same rows in the same
    // order, so the outputs and the stored bytes have to match exactly, without a tolerance.
    auto reference = both->prediction(
        MLDictionaryFeatureProvider::of({{"prompt", array(prompt)}, {"token", array(token)}, {"position", position(3)}}), *single);
    EXPECT_EQ(stepped->featureValue("y")->multiArrayValue()->toFloats(), reference->featureValue("y")->multiArrayValue()->toFloats());
    EXPECT_EQ(bytesOf(state->multiArray("k_cache0")), bytesOf(single->multiArray("k_cache0")));
    const auto cache = state->multiArray("k_cache0");
    // Element 3 * 8 + 5 = 29 is offset 5 of the token's row at position 3. The input is float32
    // and the cache float16, so the expected value takes the same rounding through half precision.
    EXPECT_EQ(cache[3 * 8 + 5], static_cast<double>(halfToFloat(floatToHalf(token.values[5]))));
    EXPECT_EQ(cache[4 * 8], 0.0) << "positions after the token stay zero";

    // The same bundle loaded again is the same bundle; a copy of it elsewhere is not, even
    // with equal names and shapes.
    EXPECT_NO_THROW(loadFunction(bundle, "generate")
                        ->prediction(MLDictionaryFeatureProvider::of({{"token", array(token)}, {"position", position(4)}}), *state));
    // The whole bundle is duplicated, so only its location differs from the original.
    const fs::path copy = fs::path(h.dir()) / "Copy.mlmodelc";
    fs::copy(bundle, copy, fs::copy_options::recursive);
    // A try block instead of EXPECT_THROW, so that the error's code and text can be checked too: a
    // refusal for some other reason must not pass.
    try {
        loadFunction(copy, "generate")
            ->prediction(MLDictionaryFeatureProvider::of({{"token", array(token)}, {"position", position(5)}}), *state);
        ADD_FAILURE() << "another bundle's state was accepted";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::featureType);
        EXPECT_NE(std::string(error.what()).find("the state belongs to another model bundle"), std::string::npos) << error.what();
    }
    // A stateful function predicted without a state stays refused (a warm-up pass ends there).
    EXPECT_THROW(prefill->prediction(MLDictionaryFeatureProvider::of({{"prompt", array(prompt)}})), MLModelError);
}

TEST(MlState, ACopiedAndRestoredStateGivesABitIdenticalNextPrediction) {
    Harness h;
    h.b = ModelBuilder("prefill");
    buildPocketState(h.b);
    const fs::path bundle = h.writeBundle();
    auto prefill = loadFunction(bundle, "prefill"), generate = loadFunction(bundle, "generate");
    auto state = generate->makeState();
    prefill->prediction(MLDictionaryFeatureProvider::of({{"prompt", array(randomArray({1, 3, 2, 4}, 63))}}), *state);
    // A handle on the state's own array, kept to check later that restoring fills this array and
    // does not swap in another.
    const auto buffer = state->multiArray("k_cache0");
    auto snapshot = state->copy();
    EXPECT_FALSE(snapshot->multiArray("k_cache0").isSameObject(buffer));
    // Each call writes at position 3 and leaves its result in `state`. The same seed yields the
    // same token, which makes the two calls with seed 64 comparable.
    auto step = [&](std::uint64_t seed) {
        return generate->prediction(
            MLDictionaryFeatureProvider::of({{"token", array(randomArray({1, 1, 2, 4}, seed))}, {"position", position(3)}}), *state);
    };
    const auto first = step(64)->featureValue("y")->multiArrayValue()->toFloats();
    const auto after = bytesOf(state->multiArray("k_cache0"));
    step(65); // a chunk that is given up
    EXPECT_NE(bytesOf(state->multiArray("k_cache0")), after);
    // Copies the snapshot's contents back, so the state again holds the prompt as it was before
    // either step.
    state->restore(*snapshot);
    EXPECT_TRUE(state->multiArray("k_cache0").isSameObject(buffer)) << "restoring keeps the state's own arrays";
    const auto again = step(64)->featureValue("y")->multiArrayValue()->toFloats();
    // Compares bits, as the test's name promises; float equality would let 0.0 pass for -0.0.
    EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);
    EXPECT_EQ(bytesOf(state->multiArray("k_cache0")), after);

    Harness other;
    // Built by the same calls, so names, types and shapes all match; the refusal to restore can
    // only come from the state belonging to another bundle.
    other.b = ModelBuilder("prefill");
    buildPocketState(other.b);
    auto foreign = loadFunction(other.writeBundle(), "generate")->makeState();
    EXPECT_THROW(state->restore(*foreign), MLModelError);
}

// A value read from a state before the state is written keeps what it read; a slice write
// changes the stored state only inside the slice (bits elsewhere are not even converted).
TEST(MlState, SliceWritesTouchOnlyTheirSliceAndEarlierReadsKeepTheirValues) {
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        SCOPED_TRACE(dataTypeName(type));
        const ScalarType element = modelgen::milType(type);
        Harness h;
        Var s = h.b.state("cache", type, {2, 4});
        Var rows = h.input("row", randomArray({1, 4}, 66));
        // Declared on the builder only, so unlike "row" it has no recorded feed and the prediction
        // below must supply it.
        Var pos = h.b.input("position", MLMultiArrayDataType::int32, {1});
        Var r = h.b.op("read_state", {{"input", s}}, OutType{element, {2, 4}});
        // With position 0 the slice runs from [0, 0] to [1, 4], which is elements 0 to 3; elements
        // 4 to 7 must come through unchanged.
        Var begin = h.b.op("concat", {{"values", std::vector<Var>{pos, h.b.ints({0})}}, {"axis", h.b.integer(0)}},
                           OutType{ScalarType::int32, {2}});
        Var end = h.b.op("add", {{"x", begin}, {"y", h.b.ints({1, 4})}}, OutType{ScalarType::int32, {2}});
        Var u = h.b.op("slice_update", {{"x", r}, {"update", rows}, {"begin", begin}, {"end", end}}, OutType{element, {2, 4}});
        h.b.op("coreml_update_state", {{"state", s}, {"value", u}}, OutType{element, {2, 4}});
        // This use of `r` stands after the state write, so it would show the new row if the read
        // were merely a view of the state's storage.
        h.b.output(h.b.op("identity", {{"x", r}}, OutType{ScalarType::fp32, {2, 4}}, "before"));
        h.b.output(h.b.op("identity", {{"x", u}}, OutType{ScalarType::fp32, {2, 4}}, "updated"));
        // A second read, placed after the write, sees what was stored, including any rounding to
        // the state's type.
        Var r2 = h.b.op("read_state", {{"input", s}}, OutType{element, {2, 4}});
        h.b.output(h.b.op("identity", {{"x", r2}}, OutType{ScalarType::fp32, {2, 4}}, "stored"));
        auto model = h.load();
        auto state = model->makeState();
        auto cache = state->multiArray("cache");
        const Array initial = randomArray({2, 4}, 67);
        for (std::int64_t k = 0; k < 8; ++k) cache.set(k, initial.values[static_cast<std::size_t>(k)]);
        // Element 6 lies in the second row, outside the slice. A round trip through float that
        // quiets NaNs would turn 0x7C01 into 0x7E01, so the pattern reveals a needless conversion.
        if (type == MLMultiArrayDataType::float16) static_cast<std::uint16_t*>(cache.dataPointer())[6] = 0x7C01; // a signalling NaN
        // Taken after the values are set, so for float16 it already holds the rounded numbers and
        // the converted NaN.
        const auto before = cache.toFloats();
        auto result =
            model->prediction(MLDictionaryFeatureProvider::of({{"row", h.feeds().at("row")}, {"position", position(0)}}), *state);
        const auto row = h.feeds().at("row").toFloats();
        // Compares bits because a NaN is unequal to itself, so comparing the vectors with == would
        // fail on element 6.
        auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
        };
        EXPECT_TRUE(same(result->featureValue("before")->multiArrayValue()->toFloats(), before));
        std::vector<float> updated = before, stored = before;
        for (std::size_t k = 0; k < 4; ++k) {
            // The updated value inside the program keeps the float32 row as it was fed; only the
            // stored copy is rounded to half precision. The two expectations therefore differ for
            // float16 and agree for float32.
            updated[k] = row[k];
            stored[k] = type == MLMultiArrayDataType::float16 ? halfToFloat(floatToHalf(row[k])) : row[k];
        }
        EXPECT_TRUE(same(result->featureValue("updated")->multiArrayValue()->toFloats(), updated));
        EXPECT_TRUE(same(result->featureValue("stored")->multiArrayValue()->toFloats(), stored));
        // The handle fetched before the prediction sees the new contents, so the state is written
        // in place.
        EXPECT_TRUE(same(cache.toFloats(), stored));
        if (type == MLMultiArrayDataType::float16) {
            // Checks the raw half, since the float comparison above cannot show whether the stored
            // bits were rewritten.
            EXPECT_EQ(static_cast<std::uint16_t*>(cache.dataPointer())[6], 0x7C01);
        }
    }
}

} // namespace
} // namespace tolvek::ml::testing
