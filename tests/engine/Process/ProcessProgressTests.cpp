/*
 * Checks the rules by which ProcessProgress turns emit calls into progress events. Each test gives
 * it the emitter of a CapturedEvents, makes its calls and then reads back the events as JSON. The
 * fraction last written is remembered per key, made of the stage and the model id if there is one,
 * and later calls with that key are held against it. The last test emits from several threads at
 * once and expects that no event is lost and that each key's fractions stay in order.
 */
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/ProcessProgress.h"
#include "platform/dispatch/WorkerPool.h"

#include <cmath>
#include <limits>
#include <set>

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;

namespace {

// The fields stand in the order that keeps the tables short, which is not the parameter order of
// emit: there the message comes before the phase and the model id.
struct Call {
    std::string stage;
    std::optional<double> fraction;
    std::optional<std::string> phase;
    std::optional<std::string> modelId;
    std::optional<std::string> message;
};

// What each call writes: a fraction, "-" for an event without one, or nothing at all.
struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> written;
};

// Gives the fraction as JSON text, so a full fraction is expected as "1", without a decimal point.
std::string summary(const json& event) { return event.contains("fraction") ? json(event["fraction"]).dump() : "-"; }

} // namespace

// In the first case 0.999 is floored to 0.99. The 0.5 that follows would go backwards, so it is
// raised to 0.99 and dropped as a repeat; with phase "q" the same 0.99 is written again because
// the phase changed. Plain flooring would spoil the second case: 0.29 * 100 is 28.999999999999996
// in doubles and would come out as 0.28. In the case with model ids, the last call for "a" brings
// 0.2, is held at 0.6 and vanishes as a repeat.
TEST(ProcessProgress, FloorsClampsKeepsFractionsMonotonicAndDropsRepeats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"floors to hundredths, never down, a new phase passes",
         {{"s", 0.999, "p"}, {"s", 0.5, "p"}, {"s", 0.5, "q"}},
         {"0.99", "0.99"}},
        {"hundredths that doubles land just below are kept", {{"s", 0.29}, {"s", 0.57}, {"s", 0.58}}, {"0.29", "0.57", "0.58"}},
        {"clamped to 1 and to 0; a repeat of 0 is dropped", {{"s", 1.7}, {"t", -0.3}, {"t", -0.3}}, {"1", "0"}},
        {"NaN and infinity carry no fraction, every time", {{"s", nan}, {"s", nan}, {"s", inf}}, {"-", "-", "-"}},
        {"no fraction is never suppressed", {{"s", std::nullopt, "p"}, {"s", std::nullopt, "p"}}, {"-", "-"}},
        {"a new message alone is a repeat", {{"s", 0.4, "p", std::nullopt, "a"}, {"s", 0.4, "p", std::nullopt, "b"}}, {"0.4"}},
        {"stage with two model ids and without one: three keys",
         {{"m", 0.6, "p", "a"}, {"m", 0.3, "p", "b"}, {"m", 0.1, "p"}, {"m", 0.2, "p", "a"}},
         {"0.6", "0.3", "0.1"}},
        {"an absent phase after a present one is a change", {{"s", 0.5, "p"}, {"s", 0.5}, {"s", 0.5}}, {"0.5", "0.5"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh ProcessProgress, since the fractions it remembers for stage "s"
        // would otherwise hold back those of the next case.
        CapturedEvents captured;
        ProcessProgress progress(captured.emitter());
        // The arguments are reordered here from the field order of Call; phase and message are
        // both optional strings, so a swap would still compile.
        for (const auto& call : c.calls) progress.emit(call.stage, call.fraction, call.message, call.phase, call.modelId);
        std::vector<std::string> written;
        for (const auto& event : captured.events()) written.push_back(summary(event));
        EXPECT_EQ(written, c.written) << c.name;
    }
}

TEST(ProcessProgress, WritesTheStageNotTheKeyAndLeavesAbsentFieldsOut) {
    CapturedEvents captured;
    ProcessProgress progress(captured.emitter());
    progress.emit("models", 0.5, "downloading x", "downloading", "Drevani/x");
    progress.emit("models", 1.0);
    // Comparing whole objects also rules out extra fields: the second event must have no message,
    // phase or model_id at all, not even as null.
    EXPECT_EQ(captured.events(), (std::vector<json>{json{{"event", "progress"},
                                                         {"stage", "models"},
                                                         {"fraction", 0.5},
                                                         {"message", "downloading x"},
                                                         {"phase", "downloading"},
                                                         {"model_id", "Drevani/x"}},
                                                    json{{"event", "progress"}, {"stage", "models"}, {"fraction", 1.0}}}));
}

TEST(ProcessProgress, ConcurrentEmittersWriteWholeLinesInOrderPerKey) {
    CapturedEvents captured;
    ProcessProgress progress(captured.emitter());
    tolvek::dispatch::WorkerPool pool(4);
    pool.parallelFor(4, 4, [&](std::size_t worker) {
        for (int step = 0; step <= 100; ++step) {
            // Every call of the lambda has its own model id and so its own key. The 101 steps are
            // distinct hundredths, so none may be dropped; if 29 / 100.0 were floored to 0.28, it
            // would count as a repeat and the total below would fall short.
            progress.emit("s", step / 100.0, std::nullopt, "p", "model" + std::to_string(worker));
        }
    });
    std::map<std::string, double> last;
    std::size_t count = 0;
    for (const auto& event : captured.events()) {
        const std::string id = event["model_id"];
        const double fraction = event["fraction"];
        // Events of different models may be mixed in any way; only the order within one model is
        // checked. A model seen for the first time starts from 0.0, the value the map creates for
        // a new key.
        EXPECT_GE(fraction, last[id]) << id;
        last[id] = fraction;
        ++count;
    }
    // Four models with the steps 0 through 100 make 404 events.
    EXPECT_EQ(count, 4u * 101u);
}
