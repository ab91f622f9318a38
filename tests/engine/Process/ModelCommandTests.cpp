/*
 * Runs ModelCommand with fake loaders and a hand-driven timer, and checks which models are picked,
 * the order of loads and events, and how a run ends. Loaders and event callbacks write to one log,
 * so a single comparison shows their order and also what did not happen. The timer moves only when
 * a test advances it from inside a loader, which puts the 30-minute limit at an exact point of a
 * load without waiting.
 */
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/ModelCommand.h"
#include "engine/Process/ModelStore.h"
#include "platform/dispatch/ManualQueue.h"
#include "speech/Shared/TaskCancellation.h"

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;
using Model = ModelCommand::Model;
using Mode = ModelCommand::Mode;

namespace {

// Fills just the id and the presence flag; the other fields keep their defaults.
protocol::ModelStatus status(Model model, bool present) {
    protocol::ModelStatus s;
    s.id = ModelCommand::modelID(model);
    s.present = present;
    return s;
}

// A timed run whose loaders and events are recorded in one list.
struct TimedRun {
    std::vector<std::string> log;
    // Time stands still until advance is called, so a run that never advances it cannot time out.
    tolvek::dispatch::ManualQueue timerQueue;
    // Runs inside the loader after its "load" entry, so a test can throw, advance the timer or
    // cancel in the middle of a load.
    std::function<void(Model)> onLoad = [](Model) {};

    // The default is the real limit, so the timeout tests also pin its length of 1,800 s.
    void run(const std::vector<Model>& models, std::int64_t timeout = ModelCommand::timeoutNanoseconds) {
        ModelCommand::Loaders loaders;
        loaders.asr = [this](Mode) {
            log.push_back("load asr");
            onLoad(Model::asr);
        };
        loaders.diarizer = [this](Mode) {
            log.push_back("load diarizer");
            onLoad(Model::diarizer);
        };
        ModelCommand::run(
            loaders, timeout, models, Mode::verify, [this] { log.push_back("completed"); },
            [this](const protocol::ModelReadyEvent& e) { log.push_back("model_ready " + e.id); },
            [this](const protocol::ModelsReadyEvent& e) { log.push_back("models_ready " + e.modelIdAsr + " " + e.modelIdDiar); },
            timerQueue);
    }
};

const std::string asrId = "Drevani/parakeet-tdt-0.6b-v3-coreml";
const std::string diarId = "Drevani/speaker-diarization-coreml/offline";

} // namespace

TEST(ModelCommand, ModelsToLoadDropsOnlyPresentModelsWhenMissingOnly) {
    struct Case {
        const char* name;
        std::vector<Model> selection;
        std::vector<protocol::ModelStatus> statuses;
        bool missingOnly;
        std::vector<Model> expected;
    };
    // With missingOnly set, a model is dropped when the first status with its id says present. A
    // model with no status is kept, since nothing shows it is there.
    const std::vector<Case> cases = {
        {"not missing-only keeps all",
         {Model::asr, Model::diarizer},
         {status(Model::asr, true), status(Model::diarizer, true)},
         false,
         {Model::asr, Model::diarizer}},
        {"both present", {Model::asr, Model::diarizer}, {status(Model::asr, true), status(Model::diarizer, true)}, true, {}},
        {"one absent",
         {Model::asr, Model::diarizer},
         {status(Model::asr, true), status(Model::diarizer, false)},
         true,
         {Model::diarizer}},
        {"no status for a model keeps it", {Model::diarizer, Model::asr}, {status(Model::asr, true)}, true, {Model::diarizer}},
        {"the first status of an id decides", {Model::asr}, {status(Model::asr, false), status(Model::asr, true)}, true, {Model::asr}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelCommand::modelsToLoad(c.selection, c.statuses, c.missingOnly), c.expected) << c.name;
    }
}

TEST(ModelCommand, SuccessfulRunReportsEachModelThenCompletesAndIsReady) {
    struct Case {
        std::vector<Model> models;
        std::vector<std::string> expected;
    };
    // models_ready carries both ids whatever was loaded, even for an empty selection, and it comes
    // after the completion callback.
    const std::vector<Case> cases = {
        {{Model::asr, Model::diarizer},
         {"load asr", "model_ready " + asrId, "load diarizer", "model_ready " + diarId, "completed",
          "models_ready " + asrId + " " + diarId}},
        {{Model::diarizer}, {"load diarizer", "model_ready " + diarId, "completed", "models_ready " + asrId + " " + diarId}},
        {{}, {"completed", "models_ready " + asrId + " " + diarId}},
    };
    for (const auto& c : cases) {
        TimedRun run;
        run.run(c.models);
        EXPECT_EQ(run.log, c.expected);
    }
}

TEST(ModelCommand, AFailingFirstModelStopsTheRunWithItsError) {
    TimedRun run;
    // The loader's own exception must come out of run unchanged. The log then ends at the first
    // load: no model_ready, no second loader and no completion.
    run.onLoad = [](Model) { throw std::runtime_error("asr broke"); };
    try {
        run.run({Model::asr, Model::diarizer});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "asr broke");
    }
    EXPECT_EQ(run.log, std::vector<std::string>{"load asr"});
}

// A download that never finishes: when the limit passes, the download is cancelled, and
// the timeout is reported only after it has reacted.
TEST(ModelCommand, TheTimeLimitCancelsTheDownloadAndReportsTimeout) {
    TimedRun run;
    bool sawCancellation = false;
    run.onLoad = [&](Model) {
        // At 1,799 s nothing fires and the load is not cancelled; one more second reaches the
        // limit of 1,800 s.
        EXPECT_EQ(run.timerQueue.advance(1799), 0u);
        EXPECT_FALSE(kelvane::TaskCancellation::isCancelled());
        run.timerQueue.advance(1);
        sawCancellation = kelvane::TaskCancellation::isCancelled();
        run.log.push_back("download reacted");
        // Leaves the loader by a cancellation exception, as a cancelled download would. The run
        // has to turn that into Timeout, because here the timer caused the cancellation.
        kelvane::TaskCancellation::check();
    };
    try {
        run.run({Model::asr, Model::diarizer});
        FAIL();
    } catch (const ModelCommand::Timeout& e) {
        EXPECT_STREQ(e.what(), "Model download timed out after 30 minutes.");
        // A timeout is classified as a server failure, not as a cancellation.
        EXPECT_EQ(ModelStore::classifyDownloadFailure(std::current_exception()), protocol::ModelDownloadFailureKind::server);
    }
    EXPECT_TRUE(sawCancellation);
    // "download reacted" stands in the log before the error arrives, so run waited for the loader.
    // The diarizer was not started.
    EXPECT_EQ(run.log, (std::vector<std::string>{"load asr", "download reacted"}));
    EXPECT_FALSE(kelvane::TaskCancellation::isCancelled()) << "the run's cancellation ends with it";
}

TEST(ModelCommand, ATimerFiringAfterTheLastModelStillMeansTimeout) {
    TimedRun run;
    // This loader never checks for cancellation, so run itself must look after the load returns
    // and before it reports the model.
    run.onLoad = [&](Model) { run.timerQueue.advance(1800); }; // fires while the loader returns normally
    EXPECT_THROW(run.run({Model::asr}), ModelCommand::Timeout);
    EXPECT_EQ(run.log, std::vector<std::string>{"load asr"}) << "no model_ready once cancelled";
}
