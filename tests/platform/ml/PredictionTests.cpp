// Predictions: cancellation between operations, the time account, scripted models, and
// outputs that live in their own memory whatever backings alias.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"

#include <atomic>
#include <thread>

namespace tolvek::ml::testing {
namespace {

// A chain of `steps` products of a [64, 64] value with a weight, each one operation.
std::shared_ptr<MLModel> productChain(Harness& h, int steps) {
    // Declares the input without giving the harness an array, so callers feed "x" themselves. The
    // closing identity adds one operation, giving steps + 1 in all, a number the cancellation test
    // relies on.
    Var v = h.b.input("x", MLMultiArrayDataType::float32, {64, 64});
    Var w = h.b.constant(randomArray({64, 64}, 70, -0.1f, 0.1f).values, {64, 64});
    for (int k = 0; k < steps; ++k) v = h.b.op("matmul", {{"x", v}, {"y", w}}, OutType{ScalarType::fp32, {64, 64}});
    h.b.output(h.b.op("identity", {{"x", v}}, OutType{ScalarType::fp32, {64, 64}}, "y"));
    return h.load();
}

TEST(MlPrediction, CancellingFromAnotherThreadEndsItWithinOneOperation) {
    Harness h;
    const int steps = 400;
    auto model = productChain(h, steps);
    auto input = MLDictionaryFeatureProvider::of({{"x", toMultiArray(randomArray({64, 64}, 71))}});

    std::atomic<int> calls{0};
    MLPredictionOptions counting;
    // Never cancels, only counts. With 400 products and the identity the expected count is 401,
    // which proves that the check really comes round between operations before the cancelling run
    // depends on it.
    counting.cancellationCheck = [&] {
        ++calls;
        return false;
    };
    model->prediction(input, counting);
    EXPECT_EQ(calls.load(), steps + 1) << "asked before every operation";

    // Back to zero, because the check and the cancelling thread both wait for the value 3.
    calls = 0;
    std::atomic<bool> cancelled{false};
    MLPredictionOptions options;
    // Both threads meet at the third check: it raises calls to 3 and spins, the other thread sees
    // 3 and sets the flag, and the check then returns true. The two counters are atomic because
    // both threads use them during the prediction.
    options.cancellationCheck = [&] {
        // The third check waits for the other thread, so a fast machine cannot finish the
        // whole chain before the cancel is seen.
        if (++calls == 3)
            while (!cancelled.load()) std::this_thread::yield();
        return cancelled.load();
    };
    // A plain int is enough: the other thread writes it, and this one reads it only after join,
    // which orders the two accesses.
    int callsWhenCancelled = 0;
    std::thread canceller([&] {
        while (calls.load() < 3) std::this_thread::yield();
        cancelled = true;
        // Read after the flag is set, so it counts the checks made up to the cancel. That is 3
        // when the third check ends the prediction, and the bound below then allows 4.
        callsWhenCancelled = calls.load();
    });
    try {
        model->prediction(input, options);
        ADD_FAILURE() << "ran to the end";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.code(), MLModelError::Code::cancelled);
    }
    // Must come before callsWhenCancelled is read, and before the thread object is destroyed,
    // since destroying a joinable thread terminates the process.
    canceller.join();
    EXPECT_LE(calls.load(), callsWhenCancelled + 1) << "at most the operation under way finishes";
    EXPECT_LT(calls.load(), steps + 1);
    // A later prediction without the flag runs normally.
    cancelled = false;
    // calls is deliberately not reset. It goes on from its last value, so the check does not hit 3
    // again; from zero it would spin forever, as no thread is left to set the flag.
    EXPECT_NO_THROW(model->prediction(input, options));
}

TEST(MlPrediction, EachModelSumsTheTimeOfItsPredictions) {
    Harness h;
    auto model = productChain(h, 20);
    // A second model loaded from the same harness. Its count must stay at zero, which shows that
    // the account belongs to the model object and not to the program it was loaded from.
    auto other = h.load();
    EXPECT_EQ(model->predictionCount(), 0u);
    EXPECT_EQ(model->predictionSeconds(), 0.0);
    auto input = MLDictionaryFeatureProvider::of({{"x", toMultiArray(randomArray({64, 64}, 72))}});
    double last = 0;
    for (int k = 1; k <= 3; ++k) {
        model->prediction(input);
        EXPECT_EQ(model->predictionCount(), static_cast<std::uint64_t>(k));
        // Strictly greater, so every prediction must add some measurable time to the sum, not
        // replace it.
        EXPECT_GT(model->predictionSeconds(), last);
        last = model->predictionSeconds();
    }
    // The provider is empty, so the required input "x" is missing and the prediction throws; it
    // still raises the count from 3 to 4.
    EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider::of({})), MLModelError);
    EXPECT_EQ(model->predictionCount(), 4u) << "a refused prediction counts too";
    EXPECT_EQ(other->predictionCount(), 0u);
}

TEST(MlPrediction, ScriptedModelsAnswerFromTheirCallback) {
    MLModelDescription description;
    description.inputDescriptionsByName["x"] = arrayFeature("x", {1, 3});
    description.outputDescriptionsByName["logits"] = arrayFeature("logits", {1, 3}, MLMultiArrayDataType::float16);
    description.outputDescriptionsByName["token"] = arrayFeature("token", {1}, MLMultiArrayDataType::int32);
    int calls = 0;
    // The callback captures calls by reference and uses it as its script: the first call answers
    // in full, the second leaves out the token, and the third throws.
    auto model = MLModel::scripted(description, [&](const MLFeatureProvider& input, MLState*) -> std::shared_ptr<MLFeatureProvider> {
        ++calls;
        if (calls == 3) throw MLModelError(MLModelError::Code::predictionFailed, "failed at the third call");
        const auto x = *input.featureValue("x")->multiArrayValue();
        // Half-precision logits in padded rows, a scripted token, and no token at the second call.
        auto* memory = static_cast<std::uint16_t*>(std::aligned_alloc(64, 64));
        // A stride of 16 halves makes the row 32 bytes, of which three values are used, and that
        // fits the 64 allocated. aligned_alloc wants a size that is a multiple of the alignment,
        // and its memory is released with free, which the array's deleter does.
        MLMultiArray logits(memory, {1, 3}, MLMultiArrayDataType::float16, {16, 1}, [](void* p) { std::free(p); });
        for (std::int64_t k = 0; k < 3; ++k) logits.set(k, x[k] * 2);
        std::map<std::string, MLFeatureValue> out{{"logits", MLFeatureValue(logits)}};
        if (calls != 2) {
            MLMultiArray token({1}, MLMultiArrayDataType::int32);
            // Ties the token to the call number, so the first call must yield 41.
            token.set(0, 40 + calls);
            out.emplace("token", MLFeatureValue(token));
        }
        return std::make_shared<MLDictionaryFeatureProvider>(out);
    });
    MLMultiArray x({1, 3}, MLMultiArrayDataType::float32);
    x.set(1, 0.1);
    auto first = model->prediction(MLDictionaryFeatureProvider::of({{"x", x}}));
    EXPECT_EQ(first->featureValue("token")->multiArrayValue()->toInt32s(), std::vector<std::int32_t>{41});
    const auto logits = *first->featureValue("logits")->multiArrayValue();
    EXPECT_EQ(logits.dataType(), MLMultiArrayDataType::float16);
    // The padded stride comes through unchanged, so without a backing the caller gets the
    // callback's own layout, not a compacted copy.
    EXPECT_EQ(logits.strides(), (std::vector<std::int64_t>{16, 1}));
    // The expected value takes the same rounding as the output. 0.2 is not a half-precision
    // number; the nearest is 1638 / 8192 = 0.199951171875, so comparing with 0.2 exactly would
    // fail.
    EXPECT_EQ(logits[1], static_cast<double>(halfToFloat(floatToHalf(static_cast<float>(0.1f * 2.0)))));

    // The backing is float32 while the output is declared float16, so the values must be converted
    // into it. The result then has to be this very array, and its error of about 0.00005 from half
    // precision lies well inside the tolerance.
    MLMultiArray backing({1, 3}, MLMultiArrayDataType::float32);
    MLPredictionOptions options;
    options.outputBackings["logits"] = backing;
    auto second = model->prediction(MLDictionaryFeatureProvider::of({{"x", x}}), options);
    EXPECT_FALSE(second->featureValue("token").has_value()) << "a missing output reads as nothing";
    EXPECT_TRUE(second->featureValue("logits")->multiArrayValue()->isSameObject(backing));
    EXPECT_NEAR(backing[1], 0.2, 1e-3);
    try {
        model->prediction(MLDictionaryFeatureProvider::of({{"x", x}}));
        ADD_FAILURE() << "the third call did not fail";
    } catch (const MLModelError& error) {
        // The callback's own message must reach the caller unaltered.
        EXPECT_STREQ(error.what(), "failed at the third call");
    }
    // Inputs are checked against the description before the callback runs.
    EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider::of({{"x", MLMultiArray({2, 3}, MLMultiArrayDataType::float32)}})),
                 MLModelError);
    EXPECT_EQ(calls, 3);

    // A scripted stateful model hands its callback the state and refuses others' states.
    MLModelDescription stateful = description;
    stateful.stateDescriptionsByName["count"] = arrayFeature("count", {1}, MLMultiArrayDataType::int32);
    // The array taken from the state shares the state's memory, so set() is what carries the count
    // to the next prediction. Starting from zero, the two calls below leave 1 and then 2.
    auto counter = MLModel::scripted(stateful, [](const MLFeatureProvider&, MLState* state) -> std::shared_ptr<MLFeatureProvider> {
        auto count = state->multiArray("count");
        count.set(0, count[0] + 1);
        return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{{"token", MLFeatureValue(count)}});
    });
    auto state = counter->makeState();
    counter->prediction(MLDictionaryFeatureProvider::of({{"x", x}}), *state);
    EXPECT_EQ(
        counter->prediction(MLDictionaryFeatureProvider::of({{"x", x}}), *state)->featureValue("token")->multiArrayValue()->toInt32s(),
        std::vector<std::int32_t>{2});
    // A model that declares a state refuses to run without one, so the callback can use its state
    // pointer unchecked.
    EXPECT_THROW(counter->prediction(MLDictionaryFeatureProvider::of({{"x", x}})), MLModelError);
    // Built from the same description as counter, so the state would fit by name, shape and type.
    // It is refused because another model made it.
    auto twin = MLModel::scripted(stateful,
                                  [](const MLFeatureProvider&, MLState*) { return std::make_shared<MLDictionaryFeatureProvider>(); });
    EXPECT_THROW(twin->prediction(MLDictionaryFeatureProvider::of({{"x", x}}), *state), MLModelError);
}

// Inputs are read where they lie, so outputs must never end up sharing their memory, and a
// backing that is an input must not change a value still to be written.
TEST(MlPrediction, OutputsNeverShareMemoryWithInputsWhateverBackingsAlias) {
    Harness h;
    const Array a = randomArray({2, 3}, 73), b = randomArray({2, 3}, 74);
    Var va = h.input("a", a), vb = h.input("b", b);
    h.b.output(h.b.op("identity", {{"x", va}}, OutType{ScalarType::fp32, {2, 3}}, "first"));
    h.b.output(h.b.op("identity", {{"x", vb}}, OutType{ScalarType::fp32, {2, 3}}, "second"));
    auto model = h.load();
    // wantA and wantB are what the caller's input arrays hold after the prediction; wantFirst and
    // wantSecond are what the results read as.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> backings; // output -> input array
        std::vector<float> wantA, wantB, wantFirst, wantSecond;
    };
    // In the swapped case "first" is written into b and "second" into a, so the arrays trade
    // contents. Writing "first" straight into b before "second" had read it would make both
    // outputs a's values and lose b's. In the last case only b is overwritten, yet the unbacked
    // "second" must still show b's old values.
    const std::vector<Case> cases{
        {"unbacked", {}, a.values, b.values, a.values, b.values},
        {"each onto its own input", {{"first", "a"}, {"second", "b"}}, a.values, b.values, a.values, b.values},
        {"swapped", {{"first", "b"}, {"second", "a"}}, b.values, a.values, a.values, b.values},
        {"one onto the other's input", {{"first", "b"}}, a.values, a.values, a.values, b.values},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because backed predictions overwrite these arrays.
        std::map<std::string, MLMultiArray> inputs{{"a", toMultiArray(a)}, {"b", toMultiArray(b)}};
        MLPredictionOptions options;
        // The backing is a handle to the same memory as the input, not a copy of it, and that is
        // what creates the aliasing under test.
        for (const auto& [output, input] : c.backings) options.outputBackings[output] = inputs.at(input);
        auto result = model->prediction(MLDictionaryFeatureProvider::of(inputs), options);
        const auto first = *result->featureValue("first")->multiArrayValue(),
                   second = *result->featureValue("second")->multiArrayValue();
        EXPECT_EQ(inputs.at("a").toFloats(), c.wantA);
        EXPECT_EQ(inputs.at("b").toFloats(), c.wantB);
        EXPECT_EQ(first.toFloats(), c.wantFirst);
        EXPECT_EQ(second.toFloats(), c.wantSecond);
        if (c.backings.empty()) {
            // Changes the input after the prediction: if "first" still pointed into it, its first
            // element would now read 1234. Only the unbacked case is checked, since a backing that
            // is an input shares that memory by request.
            inputs.at("a").set(0, 1234.0);
            EXPECT_EQ(first[0], a.values[0]) << "an unbacked output is a fresh array";
        }
    }
}

} // namespace
} // namespace tolvek::ml::testing
