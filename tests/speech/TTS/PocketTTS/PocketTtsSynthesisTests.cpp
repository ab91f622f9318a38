// Whole-text synthesis, streams, sessions, the model store and the state engine over small
// generated language packs. Every sentence carries a marker word that no log may contain.
#include "platform/ml/Float16.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsManager.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsFlowSampling.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.h"
#include "tests/speech/Shared/StreamCapture.h"
#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace testing::pockettts;
using Synth = std::string;
namespace PS = PocketTtsSynthesizer;

// A made-up word that no ordinary message would contain, so finding it in a log means synthesis
// text leaked there. TearDown searches for it after every test of the fixture; a sentence built
// without it passes that search unnoticed.
const std::string kMarker = "Zorbleflax";

// Reads raw bytes so that two versions of an audio file can be compared exactly. A file that
// cannot be opened reads as an empty string, which is why the manager test checks the size of the
// first read before comparing a later one with it.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything logged during a test, at every level, on every side.
class LogWatch {
public:
    // Descriptor 2 is stderr. The capture starts before the two hooks are installed, so output
    // that bypasses both of them is still collected.
    LogWatch() : capture_(2) {
        AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string&, std::string_view message) {
            // The lock is needed because sessions generate away from the test's thread, so
            // messages can arrive while the test is reading the lists.
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, std::string(message));
        });
        AppLogger::setSystemLogWriter([this](int, const std::string&, const std::string&, std::string_view message) {
            std::lock_guard lock(mutex_);
            system_ += std::string(message) + "\n";
        });
    }
    // Both hooks hold a pointer to this object. They are cleared here, before the members are
    // destroyed, because a later message would otherwise write into a dead list.
    ~LogWatch() {
        AppLogger::setMessageObserver({});
        AppLogger::setSystemLogWriter({});
    }
    // Joins the three sources into one text to search. What went to stderr is part of it only
    // after finish() has run.
    std::string everything() {
        std::lock_guard lock(mutex_);
        std::string all = system_ + stderr_;
        for (const auto& [level, line] : lines_) all += line + "\n";
        return all;
    }
    // Counts lines, not occurrences: a line holding the part twice counts once. It looks at the
    // observer's messages alone, so a message that also reaches the system log or stderr is not
    // counted twice.
    int count(AppLogger::Level level, const std::string& part) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [l, line] : lines_)
            if (l == level && line.find(part) != std::string::npos) ++n;
        return n;
    }
    // Ends the stderr capture and keeps its text. It has to come before everything() if that text
    // is to be searched.
    void finish() { stderr_ += capture_.finish(); }

private:
    testing::StreamCapture capture_;
    std::mutex mutex_;
    // The level is kept beside each line so that count() can tell a warning from an info message
    // with the same words.
    std::vector<std::pair<AppLogger::Level, std::string>> lines_;
    std::string system_, stderr_;
};

// Common ground of the synthesis and state engine tests: a temporary root folder, a watch on the
// logs, and helpers that write a pack, load it and predict positions. Tests choose eosOffset or
// the voice's offset from a predicted position, which makes the number of frames known in advance.
class PocketTtsSynthesis : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone, so messages logged while stores and sessions are
    // destroyed are searched as well.
    void TearDown() override {
        logs.finish();
        EXPECT_EQ(logs.everything().find(kMarker), std::string::npos) << "a log line carries the synthesised text";
    }

    // The place where a store given the temporary folder as its root finds the English pack. All
    // placements share this one folder, so a test that switches placement removes Models first.
    fs::path packFolder() const { return fs::path(dir.path()) / "Models" / "pocket-tts" / "v2.1" / "english"; }

    // Writes a pack and returns a store that has already loaded it. Any placement name other than
    // "aneState" and "ane" selects gpu. The store is not made current here: the synthesizer
    // functions find it through a PS::Context::Scope that the test opens itself.
    std::shared_ptr<PocketTtsModelStore> loadedStore(const std::string& placement, const PackOptions& options = {}) {
        writePack(packFolder(), placement, options);
        const auto p = placement == "aneState" ? PocketTtsModelPlacement::aneState
                       : placement == "ane"    ? PocketTtsModelPlacement::ane
                                               : PocketTtsModelPlacement::gpu;
        auto store =
            std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::fp16, p);
        store->loadIfNeeded();
        return store;
    }

    // Position after the voice (offset) and the text's tokens.
    static int positionAfterPrefill(const std::string& text, int voiceOffset) {
        // Counts tokens on the normalized text, since normalizing may change what is encoded. The
        // result holds for a text spoken as one chunk; each chunk of a split text starts again
        // from the voice's offset. It needs no store, so a test can use it to choose the options
        // of the pack it is about to write.
        const SentencePieceTokenizer tokenizer(bytesOf(asciiTokenizerModel()));
        const auto normalized = PS::normalizeText(text, false, PocketTtsLanguage::english);
        return voiceOffset + static_cast<int>(tokenizer.encode(normalized.text).size());
    }

    // Takes ownership of the stream and pulls until it ends. An error raised by the stream passes
    // through to the test instead of looking like a short result.
    static std::vector<PS::AudioFrame> drain(PS::FrameStream stream) {
        std::vector<PS::AudioFrame> frames;
        while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        return frames;
    }

    // Declared before logs, so the folder is created first and removed last.
    tolvek::testing::TempDir dir;
    LogWatch logs;
};

// Frames of one chunk: up to the end of speech plus framesAfterEos + 2, the step that first
// passed the threshold counted.
TEST_F(PocketTtsSynthesis, FramesPerChunkFollowTheEndOfSpeechRule) {
    // expectedFrames is eosStep plus the frames after the end plus 2: a short text ending at step
    // 4 gives 4 + 3 + 2 = 9, an ordinary one ending at step 7 gives 7 + 1 + 2 = 10.
    struct Case {
        std::string text;
        int eosStep;
        int expectedFrames;
    };
    const std::vector<Case> cases{
        {"Hello " + kMarker + ".", 0, 5},                             // short: 3 frames after the end
        {"Hello " + kMarker + ".", 4, 9},                             //
        {"The " + kMarker + " went out to see the sea today.", 2, 5}, // ordinary: 1 frame after the end
        {"The " + kMarker + " went out to see the sea today.", 7, 10},
    };
    // One pack whose logit passes the threshold at position 97; each case's voice ends where
    // its text then reaches that position at the chosen step.
    auto store = loadedStore("gpu", {.eosOffset = 100});
    // Makes the store current for the synthesizer calls that follow, which take no store argument.
    PS::Context::Scope scope(store);
    int voice = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " eos " + std::to_string(c.eosStep));
        // Solves offset + tokens + eosStep = 97 for the offset. With 30 tokens and eosStep 4 the
        // voice ends at 63, the text reaches 93, and step 4 runs at position 97.
        const int offset = 97 - positionAfterPrefill(c.text, 0) - c.eosStep;
        // A new name for each case keeps one case's voice from standing in for another's in the
        // store that all cases share.
        const std::string name = "v" + std::to_string(voice++);
        writeBytes(packFolder() / "constants_bin" / (name + ".safetensors"), voiceFile(kLayers, 4, offset));
        const auto frames = drain(PS::synthesizeStreaming(c.text, name, 0.7f, 7, 50, PocketTtsLanguage::english));
        ASSERT_EQ(static_cast<int>(frames.size()), c.expectedFrames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i));
            EXPECT_EQ(frames[i].chunkIndex, 0);
            EXPECT_EQ(frames[i].chunkCount, 1);
            // Frames of a plain streaming call carry no utterance number; the sessions test checks
            // the numbered kind.
            EXPECT_FALSE(frames[i].utteranceIndex);
            EXPECT_EQ(frames[i].samples.size(), 1920u);
        }
    }

    // Two chunks follow each other, each counting its steps from 0 (end of speech at step 0).
    writeBytes(packFolder() / "constants_bin" / "late.safetensors", voiceFile(kLayers, 4, 90));
    // The limit of 20 tokens makes each sentence a chunk of its own. Both start again from the
    // voice's offset of 90, so both pass the threshold on their first step and give 0 + 3 + 2 = 5
    // frames.
    const auto frames =
        drain(PS::synthesizeStreaming("Hi " + kMarker + ". Hi " + kMarker + ".", "late", 0.7f, 7, 20, PocketTtsLanguage::english));
    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // With five frames to a chunk, frame 7 of the stream is step 2 of chunk 1.
        EXPECT_EQ(frames[i].chunkIndex, static_cast<int>(i / 5));
        EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i % 5));
        EXPECT_EQ(frames[i].chunkCount, 2);
    }
}

// The estimates fit (words + 2) × 12.5 rounded down: no words give 25, one word 37, four words 75
// and ten words 150. The double space in the third text must not count as an extra word.
TEST_F(PocketTtsSynthesis, FrameBudgetsAndTheCacheCapacity) {
    for (const auto& [text, frames] :
         std::vector<std::pair<std::string, int>>{{"", 25}, {"one", 37}, {"a b  c d", 75}, {"1 2 3 4 5 6 7 8 9 10", 150}})
        EXPECT_EQ(PS::estimateMaxFrames(text), frames) << text;
    // The budget is the smaller of the estimate and the room left in the cache. At position 100
    // there are 412 places free, so the estimate of 75 wins.
    EXPECT_EQ(PS::frameBudget("a b c d", 100), 75);
    // At position 500 the 12 places left, 512 - 500, are fewer than the 75 estimated frames.
    EXPECT_EQ(PS::frameBudget("a b c d", 500), 12);
    try {
        // At 512 no place is left. The call has to throw, as a budget of zero would pass for a
        // chunk that simply had nothing to say.
        PS::frameBudget("a", 512);
        ADD_FAILURE() << "a full cache was accepted";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "KV cache capacity 512 exceeded: 512");
    }
}

// A model that never ends speech stops where the cache is full, with one warning.
TEST_F(PocketTtsSynthesis, TheCacheCapacityCutsAChunkThatNeverEnds) {
    // The fixture's batched prefill writes whole blocks of 256 rows, so the voice ends at 256.
    std::string text = "The " + kMarker;
    // Many short words raise the frame estimate far above the cache's free room while using few
    // tokens each.
    for (int i = 0; i < 85; ++i) text += " a";
    const int position = positionAfterPrefill(text, 256);
    // Makes sure that the cache is the tighter of the two limits. Otherwise the estimate would end
    // the chunk and the test would not reach the full cache.
    ASSERT_LT(512 - position, PS::estimateMaxFrames(text));
    // An end-of-speech offset of a million keeps the logit below the threshold at every position
    // the cache can hold.
    auto store = loadedStore("gpu", {.eosOffset = 1e6f, .voiceOffset = 256});
    PS::Context::Scope scope(store);
    // The limit of 200 tokens keeps the text in one chunk, which the expected count of 512 -
    // position relies on.
    const auto frames = drain(PS::synthesizeStreaming(text, "alba", 0.7f, 7, 200, PocketTtsLanguage::english));
    EXPECT_EQ(static_cast<int>(frames.size()), 512 - position);
    EXPECT_EQ(logs.count(AppLogger::Level::warning, "key/value cache is full"), 1);
}

// The noise of a fixed seed reaches the latent scaled by √T once, on both paths.
TEST_F(PocketTtsSynthesis, BothPlacementsScaleTheNoiseBySquareRootOfTemperature) {
    // The root of 0.49 is 0.7, so a wrong scale shows clearly: scaling twice would give a factor
    // of 0.49 and not scaling at all a factor of 1.
    const float temperature = 0.49f;
    // The same seed is passed to the synthesis below. The first draw from a fresh generator must
    // therefore equal the noise of the first frame, and only that frame is compared.
    SeededRNG rng(99);
    const std::vector<float> noise = PS::drawFlowNoise(rng, temperature);
    for (const std::string placement : {"gpu", "aneState"}) {
        SCOPED_TRACE(placement);
        // The next placement is written into the same folder, so the files of the previous one
        // have to go first.
        fs::remove_all(dir.path() + std::string("/Models"));
        auto store = loadedStore(placement);
        PS::Context::Scope scope(store);
        const auto frames =
            drain(PS::synthesizeStreaming("Hello " + kMarker + ".", "alba", temperature, 99, 50, PocketTtsLanguage::english));
        ASSERT_FALSE(frames.empty());
        const auto* frame = &frames.front();
        // The first 32 samples of the frame carry the latent's 32 values, which lets the test read
        // the latent from the audio.
        for (int k = 0; k < 32; ++k) {
            // The flow decoder adds bos to the noise on the IO path; the state fixture echoes it.
            const float expected = noise[static_cast<std::size_t>(k)] + (placement == "gpu" ? bosValue(k) : 0.0f);
            EXPECT_NEAR(frame->samples[static_cast<std::size_t>(k)], expected, 1e-5f) << k;
        }
    }
}

// One sentence on each placement: the frames the end-of-speech rule gives (end at step 2,
// a short text: 3 + 2 more frames).
TEST_F(PocketTtsSynthesis, ASentenceSpeaksOnEachPlacement) {
    const std::string text = "Hello " + kMarker + ".";
    const int position = positionAfterPrefill(text, 4);
    for (const std::string placement : {"gpu", "ane", "aneState"}) {
        SCOPED_TRACE(placement);
        fs::remove_all(dir.path() + std::string("/Models"));
        // The logit passes the threshold 3 positions before eosOffset. Setting it to position + 3
        // + 2 therefore puts the end of speech at step 2.
        auto store = loadedStore(placement, {.eosOffset = static_cast<float>(position + 3 + 2)});
        PS::Context::Scope scope(store);
        const auto frames = drain(PS::synthesizeStreaming(text, "alba", 0.7f, 1, 50, PocketTtsLanguage::english));
        ASSERT_EQ(frames.size(), 7u);
        EXPECT_EQ(frames.front().utteranceIndex.has_value(), placement == "aneState") << "only sessions number utterances";
        EXPECT_EQ(frames.back().frameIndex, 6);
    }
}

TEST_F(PocketTtsSynthesis, OneShotResultsAreWholeOrThrown) {
    // Without a further 2 in the offset, the threshold is already passed at the position where the
    // text ends, so speech ends at step 0 and the result has 0 + 3 + 2 = 5 frames.
    auto store = loadedStore("gpu", {.eosOffset = static_cast<float>(positionAfterPrefill("Hi " + kMarker + ".", 4) + 3)});
    PS::Context::Scope scope(store);
    const auto a = PS::synthesize("Hi " + kMarker + ".", "alba", 0.7f, 5, false, 50, PocketTtsLanguage::english);
    const auto b = PS::synthesize("Hi " + kMarker + ".", "alba", 0.7f, 5, false, 50, PocketTtsLanguage::english);
    EXPECT_EQ(a.frameCount, 5);
    EXPECT_EQ(a.samples.size(), 5u * 1920u);
    EXPECT_EQ(a.samples, b.samples) << "equal seeds give equal audio";
    // A WAV header of 44 bytes, then 2 bytes for each sample: 44 + 9600 × 2 = 19244 bytes.
    EXPECT_EQ(a.audio.size(), 44u + a.samples.size() * 2);
    EXPECT_FALSE(a.eosStep);

    tolvek::dispatch::CancellationToken token;
    // Cancelled before the call starts. The synthesis must notice the token that the scope makes
    // current and throw, not return empty audio.
    token.cancel();
    TaskCancellation::Scope cancelled(token);
    EXPECT_THROW(PS::synthesize("Hi " + kMarker + ".", "alba", 0.7f, 5, false, 50, PocketTtsLanguage::english), CancellationError);
}

TEST_F(PocketTtsSynthesis, RefusesCallsWithoutAStoreAndNegativeTemperatures) {
    // No context scope is open yet, so there is no current store to use; the voice is passed as
    // data rather than by a name to look up.
    EXPECT_THROW(PS::synthesizeStreaming("x", PocketTtsVoiceData{}, 0.7f, 1, 50, PocketTtsLanguage::english), PocketTTSError);
    auto store = loadedStore("gpu");
    // With a loaded store in place, the negative temperature is the one thing left for the next
    // call to refuse.
    PS::Context::Scope scope(store);
    try {
        PS::synthesizeStreaming("x", "alba", -0.1f, 1, 50, PocketTtsLanguage::english);
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    }
}

TEST_F(PocketTtsSynthesis, ManagerWritesFilesWholeAndKeepsTheOldOneOnFailure) {
    writePack(packFolder(), "gpu", {.eosOffset = static_cast<float>(positionAfterPrefill("Hi " + kMarker + ".", 4) + 3)});
    PocketTtsManager manager("alba", PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    EXPECT_FALSE(manager.isAvailable());
    // Before initialize() the manager has to refuse the call, even though a complete pack already
    // lies on disk.
    EXPECT_THROW(manager.synthesize("Hi " + kMarker + ".", std::nullopt, 0.7f, false, 50), PocketTTSError);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    const fs::path out = fs::path(dir.path()) / "out.wav";
    manager.synthesizeToFile("Hi " + kMarker + ".", out, std::nullopt, 0.7f, true, 50);
    const std::string first = readAll(out);
    EXPECT_EQ(first.size(), 44u + 5u * 1920u * 2u);
    // Read and write for the owner and nothing for group or others, whatever the process's umask
    // would have allowed.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A voice whose cache is already full makes the model fail once generation runs.
    writeBytes(packFolder() / "constants_bin" / "full.safetensors", voiceFile(kLayers, 4, 600));
    EXPECT_ANY_THROW(manager.synthesizeToFile("Hi " + kMarker + ".", out, "full", 0.7f, false, 50));
    // The failed call named the same output path. Equal bytes show that the earlier audio was
    // neither truncated nor partly overwritten.
    EXPECT_EQ(readAll(out), first);
    // The output's own folder is searched, as a failed write must not leave its temporary file
    // beside the target.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos);

    manager.cleanup();
    EXPECT_THROW(manager.synthesizeDetailed("x", std::nullopt, 0.7f, false, 50), PocketTTSError);
}

TEST_F(PocketTtsSynthesis, StoreWhoseKeyDiscoveryFailsIsNotLoadedUntilRepaired) {
    writePack(packFolder(), "gpu");
    // A flow LM without the transformer and end-of-speech outputs cannot be keyed.
    fs::remove_all(packFolder() / "flowlm_step.mlmodelc");
    // The bundle stands under the flow LM's name and is a valid model, so the failure comes from
    // its outputs and not from a file that cannot be found.
    writeConditioningModel(packFolder() / "flowlm_step.mlmodelc", 1);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu);
    EXPECT_ANY_THROW(manager.initialize());
    EXPECT_FALSE(manager.isAvailable());
    // A failure late in loading must not leave a half-filled store: it reports itself as not
    // loaded, and condStep() throws although that model's own files were in order.
    EXPECT_FALSE(manager.modelStore()->isLoaded());
    EXPECT_THROW(manager.modelStore()->condStep(), PocketTTSError);
    fs::remove_all(packFolder() / "flowlm_step.mlmodelc");
    writeFlowLmStep(packFolder() / "flowlm_step.mlmodelc", {.transformerFromBos = true});
    // The same manager is used again, which shows that a failed initialize() does not block a
    // later one once the bundle is repaired.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.modelStore()->condStep(), manager.modelStore()->condPrefill());
    EXPECT_TRUE(manager.modelStore()->hasCondPrefill());
}

TEST_F(PocketTtsSynthesis, StoreLoadsThePlacementsFilesWithTheirComputeUnits) {
    using tolvek::ml::MLComputeUnits;
    writePack(packFolder(), "gpu");
    // Puts both variants in the pack, so the int8 store has a real choice to make and a file to
    // remove.
    fs::copy(packFolder() / "flowlm_step.mlmodelc", packFolder() / "flowlm_stepv2.mlmodelc", fs::copy_options::recursive);
    PocketTtsModelStore int8(PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu);
    int8.loadIfNeeded();
    EXPECT_EQ(int8.flowlmStep()->bundlePath().filename(), "flowlm_stepv2.mlmodelc");
    EXPECT_FALSE(fs::exists(packFolder() / "flowlm_step.mlmodelc")) << "the unused variant is removed";
    EXPECT_EQ(int8.condStep()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(int8.flowlmStep()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(int8.mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // The number in the message is the raw value of MLComputeUnits::all, the setting checked on
    // the model above.
    EXPECT_EQ(logs.count(AppLogger::Level::info, "Loaded flowlm_stepv2.mlmodelc (computeUnits=2)"), 1);

    fs::remove_all(dir.path() + std::string("/Models"));
    writePack(packFolder(), "ane");
    // The precision is int8 again, yet the file expected below is the placement's own: on ane the
    // placement decides the name, not the precision.
    PocketTtsModelStore ane(PocketTtsLanguage::english, fs::path(dir.path()), PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    ane.loadIfNeeded();
    EXPECT_EQ(ane.flowlmStep()->bundlePath().filename(), "flowlm_step_ane.mlmodelc");
    EXPECT_EQ(ane.flowlmStep()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // On this placement the step model's keys include separate names for the value caches.
    EXPECT_TRUE(ane.flowLMStepLayerKeys().vCacheKeys);
}

TEST_F(PocketTtsSynthesis, StatefulStoreHasNoIOModels) {
    // The stateful placement loads one bundle as two functions plus the audio decoder. The
    // accessors of the models that pass their caches as inputs and outputs must throw a named
    // error instead of returning null.
    auto store = loadedStore("aneState");
    EXPECT_NO_THROW(store->stateModels());
    EXPECT_NO_THROW(store->mimiDecoder());
    try {
        store->condStep();
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "PocketTTS cond_step model not loaded");
    }
    EXPECT_THROW(store->condStepLayerKeys(), PocketTTSError);
    EXPECT_EQ(store->stateModels().prefill->configuration().functionName, "prefill");
    EXPECT_EQ(store->stateModels().generate->configuration().functionName, "generate");
}

TEST_F(PocketTtsSynthesis, SessionsNumberUtterancesAndStopWhenCancelled) {
    for (const std::string placement : {"gpu", "aneState"}) {
        SCOPED_TRACE(placement);
        fs::remove_all(dir.path() + std::string("/Models"));
        // Ends speech at step 0 of the short sentence, so each of the two spoken pieces is brief.
        auto store = loadedStore(placement, {.eosOffset = static_cast<float>(positionAfterPrefill("Hi " + kMarker + ".", 4) + 3)});
        const auto voice = store->voiceData("alba");
        std::shared_ptr<PocketTtsSession> session;
        {
            // The scope covers only the creation of the session. Everything after it runs with no
            // current store, so the session has to hold on to what it needs.
            PS::Context::Scope scope(store);
            session = PS::makeSession(voice, 0.7f, 3, PocketTtsLanguage::english);
        }
        // The stream is taken before any text is queued; the pieces then arrive through enqueue(),
        // and finish() says that no more will follow.
        auto frames = session->frames();
        session->enqueue("Hi " + kMarker + ".");
        session->enqueue(" \n ");
        session->enqueue("Hi " + kMarker + ".");
        session->finish();
        std::vector<int> utterances;
        while (auto frame = frames.next()) {
            // The number is read without a check, since every frame of a session must carry one.
            utterances.push_back(*frame->utteranceIndex);
            // Chunks are counted afresh for each piece, so the second piece starts at 0 again.
            EXPECT_EQ(frame->chunkIndex, 0);
        }
        ASSERT_FALSE(utterances.empty());
        EXPECT_EQ(utterances.front(), 0);
        EXPECT_EQ(utterances.back(), 1) << "the blank piece takes no number";
        session->cancel(); // after the end: returns at once

        // Cancelled during a long piece: the stream ends without an error.
        std::shared_ptr<PocketTtsSession> second;
        {
            PS::Context::Scope scope(store);
            second = PS::makeSession(voice, 0.7f, 3, PocketTtsLanguage::english);
        }
        auto more = second->frames();
        second->enqueue("The " + kMarker + " went out to see the sea today.");
        // Waits for a first frame, so that the cancellation meets a session whose generation has
        // begun.
        ASSERT_TRUE(more.next());
        second->cancel();
        // Text queued after the cancellation must be ignored without an error or a hang.
        second->enqueue("Hi " + kMarker + ".");
        int rest = 0;
        while (more.next()) ++rest;
        EXPECT_LT(rest, 40);
    }
}

// A caller cancelled while its whole text is being spoken gets the cancellation, not the
// audio made so far.
TEST_F(PocketTtsSynthesis, CancellingAOneShotSynthesisMidwayThrows) {
    // With no end of speech in reach, each chunk runs to its frame budget, which leaves time for
    // the cancellation to arrive.
    auto store = loadedStore("gpu", {.eosOffset = 1e6f});
    tolvek::dispatch::CancellationToken token;
    std::exception_ptr failure;
    std::thread caller([&] {
        // Both scopes are opened on the thread that calls the synthesizer, not on the test's
        // thread, which only cancels the token.
        TaskCancellation::Scope scope(token);
        PS::Context::Scope context(store);
        try {
            PS::synthesize("The " + kMarker + " went out to see the sea. And then it came back home again.", "alba", 0.7f, 5, false,
                           50, PocketTtsLanguage::english);
        } catch (...) {
            // An exception that left the thread's function would terminate the process, so it is
            // carried out as a pointer. Joining the thread before reading it makes the read well
            // ordered.
            failure = std::current_exception();
        }
    });
    // Gives the caller time to get into generation before the token is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
    caller.join();
    ASSERT_TRUE(failure) << "the partial audio came back as a success";
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

TEST_F(PocketTtsSynthesis, SessionEndsAndErrors) {
    auto store = loadedStore("aneState", {.eosOffset = static_cast<float>(positionAfterPrefill("Hi " + kMarker + ".", 4) + 3)});
    const auto voice = store->voiceData("alba");
    auto make = [&] {
        PS::Context::Scope scope(store);
        return PS::makeSession(voice, 0.7f, 3, PocketTtsLanguage::english);
    };
    // finish() at once: no frame, a normal end.
    auto quiet = make();
    auto none = quiet->frames();
    quiet->finish();
    EXPECT_FALSE(none.next());

    // The voice snapshot is made once per session, on its first chunk.
    auto session = make();
    auto frames = session->frames();
    session->enqueue("Hi " + kMarker + ".");
    session->enqueue("Hi " + kMarker + ".");
    session->finish();
    while (frames.next()) {
    }
    // Checked before the next session starts, because that one uses the same voice and would log
    // the same line. The count covers the whole test so far.
    EXPECT_EQ(logs.count(AppLogger::Level::info, "Session state voice snapshot ready at position 4"), 1);

    // A consumer that lets go of the stream ends the generation and the text input.
    auto dropped = make();
    {
        auto stream = dropped->frames();
        dropped->enqueue("The " + kMarker + " went out to see the sea today.");
        // One frame has to arrive first, so that the stream is let go while the session is at work
        // and not before it has started.
        ASSERT_TRUE(stream.next());
    }
    dropped->cancel(); // returns once the task has ended
    dropped->enqueue("Hi " + kMarker + ".");

    // A cloned voice holding fewer values than its rows fails its first chunk; the stream ends
    // with that error and later pieces never speak.
    PocketTtsVoiceData shortVoice;
    // Two rows need 2 × 1024 = 2048 values and only 1024 are given.
    shortVoice.audioPrompt.assign(1024, 0.1f);
    shortVoice.promptLength = 2;
    std::shared_ptr<PocketTtsSession> failing;
    {
        PS::Context::Scope scope(store);
        // Creating the session must succeed. The length is found wrong when the first chunk is
        // prefilled, so the error reaches the consumer through next().
        failing = PS::makeSession(shortVoice, 0.7f, 3, PocketTtsLanguage::english);
    }
    auto broken = failing->frames();
    failing->enqueue("Hi " + kMarker + ".");
    failing->enqueue("Hi " + kMarker + ".");
    try {
        while (broken.next()) {
        }
        ADD_FAILURE() << "the stream ended without the error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    }
    // Cancelling a session that has already failed must return as well.
    failing->cancel();

    // A cloned voice with a prompt is prefilled on the first chunk: bos_before_voice and its rows.
    PocketTtsVoiceData cloned;
    cloned.audioPrompt.assign(2 * 1024, 0.1f);
    cloned.promptLength = 2;
    std::shared_ptr<PocketTtsSession> clone;
    {
        PS::Context::Scope scope(store);
        clone = PS::makeSession(cloned, 0.7f, 3, PocketTtsLanguage::english);
    }
    auto cloneFrames = clone->frames();
    clone->enqueue("Hi " + kMarker + ".");
    clone->finish();
    while (cloneFrames.next()) {
    }
    // One row for bos_before_voice and two rows of prompt make position 3, which also sets this
    // line apart from the position 4 of the stored voice.
    EXPECT_EQ(logs.count(AppLogger::Level::info, "Session state voice snapshot ready at position 3"), 1);
}

// The stored starting values: nothing loaded, nothing ready.
TEST(PocketTtsStoredDefaults, StoreAndManagerStartEmpty) {
    // No folder is given and loadIfNeeded() is not called, so the checks below see the bare
    // starting state.
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    EXPECT_EQ(store.logger().subsystem(), "com.kelvane.tts");
    EXPECT_EQ(store.logger().category(), "PocketTtsModelStore");
    EXPECT_FALSE(store.isLoaded());
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_FALSE(store.condPrefillStepLayerKeys());
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    EXPECT_FALSE(store.loadSpeakerProjection());
    // Each accessor is called on its own, as one that returned an empty value would pass the fault
    // on to its caller instead of reporting it.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { store.condStep(); }, [&] { store.mimiEncoder(); }, [&] { store.stateModels(); }, [&] { store.constants(); },
             [&] { store.repoDir(); }, [&] { store.voiceData("alba"); }, [&] { store.mimiDecoderKeys(); }})
        EXPECT_THROW(call(), PocketTTSError);
    PocketTtsManager manager("alba", PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.language(), PocketTtsLanguage::english);
}

// The state engine over the stateful fixture.
class PocketTtsStateEngineTest : public PocketTtsSynthesis {
protected:
    // Loads the same bundle twice, once for each function name, as the engine expects a prefill
    // model and a generate model. The counter gives every call a fresh folder, so a test can hold
    // engines with different options side by side.
    PocketTtsStateModels models(const StateModelOptions& options = {}) {
        const fs::path bundle = fs::path(dir.path()) / ("state" + std::to_string(counter++) + ".mlmodelc");
        writeStateModel(bundle, options);
        tolvek::ml::MLModelConfiguration prefill, generate;
        prefill.functionName = "prefill";
        generate.functionName = "generate";
        return {tolvek::ml::MLModel::load(bundle, prefill), tolvek::ml::MLModel::load(bundle, generate)};
    }
    int counter = 0;
};

TEST_F(PocketTtsStateEngineTest, PrefillsGeneratesAndRestoresSnapshots) {
    PocketTtsStateEngine engine(models(), kLayers);
    engine.resetToZero();
    // Prefilling no rows is allowed and must leave the position where it was.
    engine.prefill({}, 0);
    EXPECT_EQ(engine.position(), 0.0f);
    std::vector<float> rows(300 * 1024, 0.0f);
    // Row r starts with r + 1, so a value found in a cache tells which row it came from, and a
    // zero means that nothing was written.
    for (int r = 0; r < 300; ++r) rows[static_cast<std::size_t>(r) * 1024] = static_cast<float>(r + 1);
    // 300 rows take two blocks, 256 and 44. The position must grow by the rows asked for, not by
    // two full blocks to 512.
    engine.prefill(rows, 300);
    EXPECT_EQ(engine.position(), 300.0f);
    const auto snapshot = engine.captureSnapshot();
    ASSERT_EQ(snapshot.kBuffers.size(), static_cast<std::size_t>(kLayers));
    // Block one wrote its first row at 0, block two its first row (row 256) at 256.
    EXPECT_EQ(tolvek::ml::halfToFloat(snapshot.kBuffers[1][0]), 2.0f);
    // The fixture stores the row's value times the layer number plus one in the key cache and the
    // negative of that in the value cache. Layer 1 and row 256, whose value is 257, give -514,
    // which half precision holds exactly.
    EXPECT_EQ(tolvek::ml::halfToFloat(snapshot.vBuffers[1][256 * 1024]), -2.0f * 257.0f);

    // The sequence input has 10 values and the noise 40. The first is filled up with zeros, and 32
    // values of the second make the latent.
    const auto frame = engine.generateFrame(std::vector<float>(10, 1.0f), std::vector<float>(40, 0.25f));
    EXPECT_EQ(frame.latent, std::vector<float>(32, 0.25f));
    // The logit is computed from the position before the step, 300, less the fixture's default
    // offset of 3; the position moves on to 301 afterwards.
    EXPECT_EQ(frame.eosLogit, 300.0f - 3.0f);
    EXPECT_EQ(engine.position(), 301.0f);
    const auto after = engine.captureSnapshot();
    EXPECT_EQ(tolvek::ml::halfToFloat(after.kBuffers[0][300 * 1024 + 9]), 1.0f);
    EXPECT_EQ(tolvek::ml::halfToFloat(after.kBuffers[0][300 * 1024 + 10]), 0.0f) << "the unwritten sequence tail is zero";

    // The frame above changed the caches and the position, so equality with the snapshot shows
    // that both were really put back.
    engine.reset(snapshot);
    const auto again = engine.captureSnapshot();
    EXPECT_EQ(again.kBuffers, snapshot.kBuffers);
    EXPECT_EQ(again.vBuffers, snapshot.vBuffers);
    EXPECT_EQ(again.position, 300.0f);
    engine.resetToZero();
    // 524288 is 512 positions times 1024 values for each layer.
    EXPECT_EQ(engine.captureSnapshot().kBuffers[2], std::vector<std::uint16_t>(524288, 0));

    PocketTtsStateEngine noPosition(models({.newPosition = false}), kLayers);
    noPosition.prefill(rows, 300);
    // With newPosition switched off, the engine must still arrive at the number of rows asked for.
    EXPECT_EQ(noPosition.position(), 300.0f);
}

// Conditioning shorter than the token count asked for: the rows it lacks stay zero, also in
// a later block that starts past its end (no iterator past the end is formed there).
TEST_F(PocketTtsStateEngineTest, PrefillBeyondTheConditioningLeavesZeroRows) {
    std::vector<float> ten(10 * 1024, 0.0f);
    for (int r = 0; r < 10; ++r) ten[static_cast<std::size_t>(r) * 1024] = static_cast<float>(r + 1);
    // The empty vector is the extreme case: both blocks then start at or past its end.
    for (const auto& rows : {ten, std::vector<float>{}}) {
        SCOPED_TRACE(rows.size());
        PocketTtsStateEngine engine(models(), kLayers);
        engine.resetToZero();
        engine.prefill(rows, 300);
        // The position follows the token count passed in, 300, and not the 10 or 0 rows supplied.
        EXPECT_EQ(engine.position(), 300.0f);
        const auto snapshot = engine.captureSnapshot();
        EXPECT_EQ(tolvek::ml::halfToFloat(snapshot.kBuffers[1][0]), rows.empty() ? 0.0f : 2.0f);
        EXPECT_EQ(tolvek::ml::halfToFloat(snapshot.vBuffers[1][256 * 1024]), 0.0f) << "row 256 of the second block";
    }
}

TEST_F(PocketTtsStateEngineTest, RefusesBuffersOfAnotherSizeOrSnapshotsOfFewerLayers) {
    // A cache of 256 positions holds 256 × 1024 = 262144 values, half of what the engine requires.
    // The error names the first cache and gives both sizes.
    PocketTtsStateEngine engine(models({.positions = 256}), kLayers);
    try {
        engine.resetToZero();
        ADD_FAILURE();
    } catch (const PocketTtsStateEngine::StateError& error) {
        EXPECT_EQ(error.kind(), PocketTtsStateEngine::StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(error.name(), "k_cache0");
        EXPECT_EQ(error.expected(), 524288);
        EXPECT_EQ(error.actual(), 262144);
    }
    PocketTtsStateEngine full(models(), kLayers);
    full.setPosition(9);
    PocketTtsStateEngine::Fp16Snapshot short_;
    // Each buffer has the right size, so the number of layers is the only reason left to refuse
    // the snapshot.
    short_.kBuffers.resize(2, std::vector<std::uint16_t>(524288));
    short_.vBuffers = short_.kBuffers;
    EXPECT_THROW(full.reset(short_), PocketTTSError);
    // The refusal must come before anything is changed: the position set above is still 9.
    EXPECT_EQ(full.position(), 9.0f);
}

TEST_F(PocketTtsStateEngineTest, RefusesFloat32StatesAndConvertsVoiceSnapshots) {
    // The element type is refused by itself, with its own error kind, although the number of
    // positions is the usual one.
    PocketTtsStateEngine engine(models({.floatState = true}), kLayers);
    try {
        engine.resetToZero();
        ADD_FAILURE();
    } catch (const PocketTtsStateEngine::StateError& error) {
        EXPECT_EQ(error.kind(), PocketTtsStateEngine::StateError::Kind::unsupportedStateLayout);
        EXPECT_EQ(error.name(), "k_cache0");
    }
    PocketTtsVoiceCacheSnapshot empty;
    empty.layers.resize(kLayers);
    // The layers hold no cache values. The position is taken from the first layer's offset, and
    // the buffers come out full-sized and zero.
    empty.layers[0].offset = 7;
    const auto zero = PocketTtsStateEngine::fp16Snapshot(empty, kLayers);
    EXPECT_EQ(zero.position, 7.0f);
    EXPECT_EQ(zero.kBuffers[5], std::vector<std::uint16_t>(524288, 0));
    // A snapshot with kLayers layers cannot serve an engine of 24, and the conversion reports this
    // itself.
    EXPECT_THROW(PocketTtsStateEngine::fp16Snapshot(empty, 24), PocketTTSError);
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({}, {}));
    // For a shape of 2 × 3 the packed strides are 3 and 1: each row starts right after the last. A
    // stride of 4 leaves one unused value after every row, so a plain block copy would misplace
    // the second row. An empty shape is a single value and counts as packed.
    EXPECT_TRUE(PocketTtsStateEngine::isContiguous({2, 3}, {3, 1}));
    EXPECT_FALSE(PocketTtsStateEngine::isContiguous({2, 3}, {4, 1}));
}

} // namespace
} // namespace kelvane
