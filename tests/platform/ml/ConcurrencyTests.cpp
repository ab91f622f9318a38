// Predictions from many threads on one model object give what the same predictions give
// one after another (run under ThreadSanitizer by scripts/test.sh).
#include "tests/platform/ml/MlTestSupport.h"

#include <atomic>
#include <thread>

namespace tolvek::ml::testing {
namespace {

// The serial pass fills the tables of inputs and expected results before a thread starts, so the
// workers share them without a lock and report only through an atomic count.
TEST(MlConcurrency, PredictionsFromEightThreadsOnOneModelEqualThoseRunInTurn) {
    Harness h;
    Var x = h.b.input("x", MLMultiArrayDataType::float32, {4, 32});
    Var w = h.b.constant(randomArray({32, 32}, 80).values, {32, 32}, WeightStorage::int8);
    Var y = h.b.op("linear", {{"x", x}, {"weight", w}}, OutType{ScalarType::fp32, {4, 32}});
    Var t = h.b.op("tanh", {{"x", y}}, OutType{ScalarType::fp32, {4, 32}});
    Var s = h.b.op("softmax", {{"x", t}, {"axis", h.b.integer(-1)}}, OutType{ScalarType::fp32, {4, 32}});
    h.b.output(s, true);
    h.b.output(h.b.op("reduce_argmax", {{"x", t}, {"axis", h.b.integer(-1)}}, OutType{ScalarType::int32, {4}}, "best"));
    auto model = h.load();

    constexpr int kThreads = 8, kRounds = 6;
    std::vector<MLDictionaryFeatureProvider> inputs;
    std::vector<std::vector<float>> expected;
    std::vector<std::vector<std::int32_t>> expectedBest;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(
            MLDictionaryFeatureProvider::of({{"x", toMultiArray(randomArray({4, 32}, 90 + static_cast<std::uint64_t>(i)))}}));
        auto result = model->prediction(inputs.back());
        expected.push_back(result->featureValue(s.name)->multiArrayValue()->toFloats());
        expectedBest.push_back(result->featureValue("best")->multiArrayValue()->toInt32s());
    }
    std::atomic<int> ready{0}, mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Without this wait an early thread could finish its rounds before the last one is
            // created, and the predictions might hardly overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield(); // start together
            for (int round = 0; round < kRounds; ++round) {
                // Thread 6 takes inputs 6, 7, 0, 1, 2, 3, so the threads begin on different inputs
                // and later reuse one another's.
                const auto i = static_cast<std::size_t>((t + round) % kThreads);
                // A fresh backing for each call keeps threads from writing one output array; the
                // softmax output is left without one.
                MLMultiArray backing({4}, MLMultiArrayDataType::int32);
                MLPredictionOptions options;
                options.outputBackings["best"] = backing;
                auto result = model->prediction(inputs[i], options);
                if (result->featureValue(s.name)->multiArrayValue()->toFloats() != expected[i]) ++mismatches;
                // Reads the caller's array, not the result, so the values must have been written
                // into the backing.
                if (backing.toInt32s() != expectedBest[i]) ++mismatches;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // 8 serial predictions plus 8 x 6 threaded ones make 56; a lost increment would show here.
    EXPECT_EQ(model->predictionCount(), static_cast<std::uint64_t>(kThreads + kThreads * kRounds));
}

} // namespace
} // namespace tolvek::ml::testing
