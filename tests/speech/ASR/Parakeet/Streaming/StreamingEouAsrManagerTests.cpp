// The end-of-utterance recognizer on oracle model sets: audio made of 80 ms tones, each
// tone a code the joint turns into a scripted token, so transcripts, token times and
// end-of-utterance times are known before decoding.
#include "platform/ml/MLModelError.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/EouRecognizerHarness.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"
#include "tests/support/Subprocess.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace eou_test;
using eou_oracle::doubleCode;
using eou_oracle::eouCode;
using eou_oracle::silence;
using eou_oracle::unknownCode;
using eou_oracle::wordToken;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModelError;
using tolvek::ml::MLMultiArray;
using tolvek::testing::TempDir;

// Walked by the test that compares fused and reference decoding, so a size added here is compared
// there too. The slicing suite lists its sizes by hand and does not follow this vector.
const std::vector<StreamingChunkSize> allSizes{StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

// A size other than the first two falls through to "ms1280". The result becomes part of
// parameterized test names, which allow only letters, digits and underscores.
const char* nameOf(StreamingChunkSize size) {
    return size == StreamingChunkSize::ms160 ? "ms160" : size == StreamingChunkSize::ms320 ? "ms320" : "ms1280";
}

// The models are loaded before the manager is returned, so a caller can append audio at once. A
// test that must change the model set first, by tapping a model or adding the fused one, builds
// its own manager instead.
std::unique_ptr<StreamingEouAsrManager> recognizer(StreamingChunkSize size, int debounceMs = 1280, bool debug = false) {
    auto manager = std::make_unique<StreamingEouAsrManager>(tolvek::ml::MLModelConfiguration{}, size, debounceMs, debug);
    manager->loadModels(oracleModels(size));
    return manager;
}

// A random script with, in its middle, an end-of-utterance token at the start of a 1280 ms
// chunk followed by 31 silent slots, so that every chunk size confirms it.
std::vector<int> scriptWithPause(int slots, unsigned seed) {
    std::vector<int> codes = eou_oracle::randomScript(slots / 2, seed);
    // Rounds up to whole groups of 16 slots, because 16 x 80 ms is one 1280 ms chunk: 75 codes
    // become 80, and 80 stay 80. The next code then opens a chunk at the smaller sizes too, since
    // their shifts of 1 and 4 slots divide 16.
    codes.resize((codes.size() + 15) / 16 * 16, silence);
    codes.push_back(eouCode);
    // The token and its 31 silent slots fill two 1280 ms chunks. The second is silent throughout,
    // which lets a 1280 ms debounce run out before words return.
    codes.insert(codes.end(), 31, silence);
    // A different seed keeps the part after the pause from simply repeating the part before it.
    const auto rest = eou_oracle::randomScript(slots / 2, seed + 100);
    codes.insert(codes.end(), rest.begin(), rest.end());
    return codes;
}

using eou_oracle::suffix;
using eou_oracle::word;

using testing::OfflineScope;

// Collects the warnings that reach the system log.
class WarningCapture {
public:
    WarningCapture() {
        // The writer keeps this object's address, so the capture has to stay where it is for as
        // long as it is installed. Installing a second capture would take the writer over from the
        // first.
        AppLogger::setSystemLogWriter([this](int, const std::string&, const std::string& category, std::string_view message) {
            // The recognizer may log from whichever thread calls it, so the lines are guarded
            // against a test reading them at the same moment.
            std::lock_guard lock(mutex_);
            if (category == "StreamingEOU") lines_.emplace_back(message);
        });
    }
    // Uninstalls the writer before the mutex and the lines are destroyed. Without this, a later
    // log message would call into a dead object.
    ~WarningCapture() { AppLogger::setSystemLogWriter({}); }
    std::vector<std::string> lines() const {
        // The copy is made under the lock, so a warning logged meanwhile cannot change what the
        // test compares.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Creates the target with its parents first, because fs::copy makes only the last directory level.
// With the target present, the contents of the source land directly in it. A file that already
// exists there makes the copy throw, so use a fresh target.
void copyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

TEST(StreamingEouAsrManager, ChunkSizesKeepTheirGeometryAndTheMs320ChunkLasts630Ms) {
    struct Row {
        StreamingChunkSize size;
        int chunk, shift, mel, duration, valid, preCache, frameMs;
        const char* folder;
    };
    // At 16 samples per millisecond the columns check each other: 10080 / 16 = 630 ms for a chunk.
    // The valid frames times the frame length give the shift: 4 x 80 = 320 ms = 5120 samples, and
    // for ms160 2 x 40 = 80 ms = 1280 samples. A change to one column usually means a change to
    // another.
    for (const Row& row : {Row{StreamingChunkSize::ms160, 2560, 1280, 17, 160, 2, 16, 40, "160ms"},
                           Row{StreamingChunkSize::ms320, 10080, 5120, 64, 630, 4, 9, 80, "320ms"},
                           Row{StreamingChunkSize::ms1280, 20480, 20480, 129, 1280, 16, 16, 80, "1280ms"}}) {
        EXPECT_EQ(row.size.chunkSamples(), row.chunk);
        EXPECT_EQ(row.size.shiftSamples(), row.shift);
        EXPECT_EQ(row.size.melFrames(), row.mel);
        EXPECT_EQ(row.size.durationMs(), row.duration);
        EXPECT_EQ(row.size.validOutputLen(), row.valid);
        EXPECT_EQ(row.size.preCacheSize(), row.preCache);
        EXPECT_EQ(row.size.frameDurationMs(), row.frameMs);
        EXPECT_EQ(row.size.modelSubdirectory(), row.folder);
        const StreamingEouAsrManager manager({}, row.size);
        // The name shows the chunk's real duration, so the ms320 size reads "630ms" and not
        // "320ms".
        EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (" + std::to_string(row.duration) + "ms)");
        EXPECT_EQ(manager.eouDebounceMs(), 1280);
    }
}

TEST(StreamingEouAsrManager, OffersEveryProviderBehindTheCommonInterface) {
    // Held through the base interface on purpose: the casts below then prove that a caller who
    // knows only StreamingAsrManager can discover each optional provider at run time.
    std::shared_ptr<StreamingAsrManager> manager = std::make_shared<StreamingEouAsrManager>();
    EXPECT_NE(std::dynamic_pointer_cast<StreamingAsrTokenTimestampProvider>(manager), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StreamingAsrRawTokenProvider>(manager), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StreamingAsrEouProvider>(manager), nullptr);
    EXPECT_EQ(manager->getPartialTranscript(), "") << "no tokenizer yet";
}

TEST(StreamingEouAsrManager, DecodesFullChunksOnlyAndKeepsTheRestBuffered) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    std::vector<int> codes{word(0), word(1), word(2), word(3), word(4)};
    const auto audio = eou_oracle::render(codes); // 2560 + 3 x 1280 samples
    ASSERT_EQ(audio.size(), 2560u + 3 * 1280);
    // 2000 samples are fewer than the 2560 of one chunk, so they only wait in the buffer. The rest
    // of the audio must join them seamlessly, or the token times below would shift.
    EXPECT_EQ(manager->process(pcm(audio.data(), 2000)), "");
    EXPECT_EQ(manager->processedChunks(), 0) << "fewer samples than one chunk decode nothing";
    manager->appendAudio(pcm(audio.data() + 2000, audio.size() - 2000));
    manager->processBufferedAudio();
    // Of 6400 samples, chunks start at 0, 1280, 2560 and 3840, and the last ends exactly at 6400.
    // A fifth start at 5120 would lack 1280 samples.
    EXPECT_EQ(manager->processedChunks(), 4);
    // Counts the shift of each chunk, not its length. The overlap between neighbouring chunks
    // would otherwise be counted twice.
    EXPECT_EQ(manager->totalSamplesProcessed(), 4 * 1280);
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 80, 160, 240}));
    // 1280 samples stayed: finish decodes them in one padded chunk.
    const std::string text = manager->finish();
    EXPECT_EQ(manager->processedChunks(), 5);
    EXPECT_EQ(text, eou_oracle::expect(codes, StreamingChunkSize::ms160, 1280, 5).transcript);
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty()) << "finish empties the token lists";
}

TEST(StreamingEouAsrManager, TokenTimesCountFramesFromTheStartOfTheStream) {
    // ms320: four 80 ms frames per chunk; slots 8 and 9 are frames 0 and 1 of the third chunk.
    auto manager = recognizer(StreamingChunkSize::ms320);
    // Sixteen slots are 20480 samples. Chunks of 10080 start at 0, 5120 and 10240, and the third
    // ends at 20320, so slots 8 and 9 are decoded without calling finish.
    std::vector<int> codes(16, silence);
    codes[8] = word(0);
    codes[9] = word(1);
    const auto audio = eou_oracle::render(codes);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    // Slot number times 80 ms: 8 x 80 = 640 and 9 x 80 = 720. Times that restarted with each chunk
    // would read 0 and 80.
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{640, 720}));
}

TEST(StreamingEouAsrManager, AnIdTheVocabularyLacksIsARawPieceButNoText) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    // The closing silence gives the third chunk its full 2560 samples, so the suffix after the
    // unknown id is decoded by the chunk loop. The suffix shows that decoding goes on past an id
    // without a piece.
    const std::vector<int> codes{word(0), unknownCode, suffix(0), silence};
    const auto audio = eou_oracle::render(codes);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getRawTokenStrings(),
              (std::vector<std::string>{eou_oracle::piece(wordToken(word(0))), "<id:999>", eou_oracle::piece(wordToken(suffix(0)))}));
    EXPECT_EQ(manager->getPartialTranscript(), eou_oracle::expect(codes, StreamingChunkSize::ms160, 1280, 3).transcript);
    // Guards against the placeholder leaking into the text, a check that does not depend on the
    // oracle's own transcript rules.
    EXPECT_EQ(manager->getPartialTranscript().find('<'), std::string::npos);
}

// One chunk size and seed per case, so each stays well inside the time limit under the
// sanitizers.
struct Slicing {
    StreamingChunkSize size;
    unsigned seed;
};

// GoogleTest finds this overload through the type's namespace and uses it to describe the
// parameter in failure messages, instead of dumping raw bytes.
void PrintTo(const Slicing& slicing, std::ostream* out) { *out << nameOf(slicing.size) << " seed " << slicing.seed; }

class StreamingEouSlicing : public ::testing::TestWithParam<Slicing> {};

TEST_P(StreamingEouSlicing, AnyWayOfSlicingTheAudioGivesTheSameResults) {
    const auto [size, seed] = GetParam();
    const auto codes = scriptWithPause(size == StreamingChunkSize::ms160 ? 150 : 260, seed);
    const auto audio = eou_oracle::render(codes);
    // The small size gets a short debounce of 240 ms, three of its 80 ms shifts. The larger sizes
    // use 1280 ms, which the 31 silent slots of the script are long enough to satisfy.
    const int debounce = size == StreamingChunkSize::ms160 ? 240 : 1280;
    // Two oracles are needed because finish decodes further chunks. This one covers the full
    // chunks only, and is compared with the lists as they stood before finish emptied them.
    const auto expected =
        eou_oracle::expect(codes, size, debounce, eou_oracle::fullChunks(static_cast<std::int64_t>(audio.size()), size));
    // Covers the padded chunks of finish as well. Tokens decoded there can be seen only through
    // the returned text and the callbacks.
    const auto drained =
        eou_oracle::expect(codes, size, debounce, eou_oracle::chunksAfterFinish(static_cast<std::int64_t>(audio.size()), size));
    // Without a confirmed end of utterance, the comparisons of those times would hold for two
    // empty lists and prove nothing.
    ASSERT_FALSE(expected.eouTimesMs.empty()) << "the script should confirm an end of utterance";

    // All at once against the oracle; every other slicing against all at once.
    auto first = recognizer(size, debounce);
    const StreamResult whole = stream(*first, audio);
    const std::string label = std::string(nameOf(size)) + ", seed " + std::to_string(seed);
    EXPECT_EQ(whole.timesMs, expected.timesMs) << label;
    EXPECT_EQ(whole.rawPieces, expected.rawPieces) << label;
    EXPECT_EQ(whole.eouTimesMs, expected.eouTimesMs) << label;
    EXPECT_EQ(whole.finished, drained.transcript) << label;
    EXPECT_EQ(whole.partial, drained.transcript) << label;
    EXPECT_EQ(whole.timesSeenByCallback, drained.timesMs) << label;
    EXPECT_EQ(whole.eouCallbacks.size(), drained.eouTimesMs.size()) << label;
    EXPECT_EQ(whole.processedChunks, eou_oracle::chunksAfterFinish(static_cast<std::int64_t>(audio.size()), size)) << label;

    std::mt19937 random(seed);
    std::vector<std::size_t> randomPieces;
    // Pieces run from a single sample to 9000, so some are far below a 2560-sample chunk and
    // others span several of its shifts. The case's seed drives the generator, so a failing run
    // can be repeated.
    for (int k = 0; k < 64; ++k) randomPieces.push_back(std::uniform_int_distribution<std::size_t>(1, 9000)(random));
    // 160 samples are 10 ms, a small steady delivery. The pair 1279 and 1 adds up to one
    // 1280-sample slot but puts a boundary one sample before its end, where an off-by-one in the
    // buffering would show.
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{160}, {1279, 1}, randomPieces}) {
        auto manager = recognizer(size, debounce);
        expectSameStream(stream(*manager, audio, pieces), whole, label + ", " + std::to_string(pieces.size()) + " piece sizes");
    }
}

INSTANTIATE_TEST_SUITE_P(StreamingEouAsrManager, StreamingEouSlicing,
                         ::testing::Values(Slicing{StreamingChunkSize::ms160, 1}, Slicing{StreamingChunkSize::ms160, 2},
                                           Slicing{StreamingChunkSize::ms320, 1}, Slicing{StreamingChunkSize::ms320, 2},
                                           Slicing{StreamingChunkSize::ms1280, 1}, Slicing{StreamingChunkSize::ms1280, 2}),
                         [](const ::testing::TestParamInfo<Slicing>& info) {
                             // GoogleTest needs a unique name for each parameter, so a second case
                             // with the same size and seed would be rejected.
                             return std::string(nameOf(info.param.size)) + "_seed" + std::to_string(info.param.seed);
                         });

TEST(StreamingEouAsrManager, FusedAndReferenceModesGiveTheSameTokens) {
    for (const auto size : allSizes) {
        const auto codes = eou_oracle::randomScript(200, 11);
        const auto audio = eou_oracle::render(codes);
        StreamResult results[2];
        for (const bool fused : {false, true}) {
            // Built by hand instead of through recognizer(), because the fused model has to be in
            // the set before loadModels sees it.
            auto manager = std::make_unique<StreamingEouAsrManager>(tolvek::ml::MLModelConfiguration{}, size, 160);
            StreamingEouModels models = oracleModels(size);
            // The reference models stay in the set, so the presence of the fused one is the sole
            // difference between the two runs.
            if (fused) models.fused = tolvek::ml::MLModel::load(oracleFolder(size) / StreamingEouAsrManager::fusedModelFile);
            manager->loadModels(models);
            // The bool serves as index: false fills entry 0 with the reference run, true fills
            // entry 1 with the fused run.
            results[fused] = stream(*manager, audio, {3000});
        }
        EXPECT_EQ(results[0].timesMs, results[1].timesMs) << nameOf(size);
        EXPECT_EQ(results[0].rawPieces, results[1].rawPieces) << nameOf(size);
        EXPECT_EQ(results[0].eouTimesMs, results[1].eouTimesMs) << nameOf(size);
        EXPECT_EQ(results[0].finished, results[1].finished) << nameOf(size);
        // Two runs that decoded nothing would also be equal, so at least one piece must exist.
        EXPECT_FALSE(results[0].rawPieces.empty());
    }
}

TEST(StreamingEouAsrManager, WordsAfterTheEndOfUtteranceTokenInTheSameChunkAreKept) {
    struct Case {
        StreamingChunkSize size;
        std::vector<int> codes;
    };
    // The end-of-utterance token in the second slot, words in the later slots of its chunk.
    const std::vector<Case> cases{
        {StreamingChunkSize::ms320, {word(0), eouCode, word(1), word(2), silence, silence, silence, silence}},
        {StreamingChunkSize::ms1280,
         {word(0), eouCode, silence, word(1), suffix(1), word(2), silence, silence, silence, silence, silence, silence, silence,
          silence, silence, word(3)}},
    };
    for (const auto& c : cases) {
        auto manager = recognizer(c.size, 0);
        const StreamResult result = stream(*manager, eou_oracle::render(c.codes));
        const auto expected = eou_oracle::expect(c.codes, c.size, 0, 1);
        // The end-of-utterance token is not listed as a raw piece. That leaves three words in the
        // first script, and four words and a suffix in the second.
        EXPECT_EQ(result.rawPieces.size(), c.size == StreamingChunkSize::ms320 ? 3u : 5u) << nameOf(c.size);
        EXPECT_EQ(result.rawPieces, expected.rawPieces) << nameOf(c.size);
        EXPECT_EQ(result.timesMs, expected.timesMs) << nameOf(c.size);
        EXPECT_TRUE(result.eouTimesMs.empty()) << "tokens in the chunk restart the timer, even with a debounce of 0";
    }
}

TEST(StreamingEouAsrManager, ConfirmsTheEndOfUtteranceAfterTheDebounceOnce) {
    // ms160 (80 ms per chunk), debounce 240 ms: the token at slot 2, silence after it.
    const std::vector<int> codes{word(0), word(1), eouCode, silence, silence, silence,
                                 silence, eouCode, silence, silence, silence, silence};
    auto manager = recognizer(StreamingChunkSize::ms160, 240);
    std::vector<std::string> confirmed;
    manager->setEouCallback([&](const std::string& text) {
        confirmed.push_back(text);
        // Calls back into the recognizer from its own callback. If callbacks were run while
        // holding a plain mutex that the getter also takes, the test would hang here.
        EXPECT_TRUE(manager->eouDetected()) << "the callback may read the recognizer";
    });
    const auto audio = eou_oracle::render(codes);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    // Detected in chunk 2 (T = 3840), confirmed in chunk 5 (T = 7680, 240 ms later); never again.
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{480}));
    EXPECT_EQ(manager->getEouTimestampsMs(), eou_oracle::expect(codes, StreamingChunkSize::ms160, 240, 11).eouTimesMs);
    EXPECT_TRUE(manager->eouDetected());
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0], manager->getPartialTranscript());

    // A changed debounce applies from the next chunk on; reset() starts the machine over.
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    // Set after the reset, so the second pass runs with no debounce from its first chunk on.
    manager->setEouDebounceMs(0);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    // With a debounce of 0 the chunk that holds the token confirms it: 3840 / 16 = 240 ms. The
    // value is not counted on from the first pass, because reset() also returned the stream
    // position to zero.
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{240}));
}

TEST(StreamingEouAsrManager, FinishDecodesAFinalWordInTheLastChunksLookAhead) {
    // ms320: after the chunk loop, 6400 to 8960 samples (slots 8 ...) are left. One padded
    // chunk decodes slots 8-11 only; a final word in slot 12, 13 or 14 lies in that chunk's
    // 4960-sample look-ahead and needs a second padded chunk.
    struct Case {
        int slots, wordSlot;
    };
    // With 13 slots there are 16640 samples; two chunks take 10240 and leave 6400. With 15 slots
    // 8960 are left, still short of the 10080 for a third chunk. The case with the word in slot 13
    // of 15 has silence after it, so the word is not at the very end.
    for (const Case c : {Case{13, 12}, Case{14, 13}, Case{15, 13}, Case{15, 14}}) {
        std::vector<int> codes(static_cast<std::size_t>(c.slots), silence);
        codes[2] = word(0);
        codes[static_cast<std::size_t>(c.wordSlot)] = word(1);
        auto manager = recognizer(StreamingChunkSize::ms320);
        const auto audio = eou_oracle::render(codes);
        manager->appendAudio(pcm(audio.data(), audio.size()));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->processedChunks(), 2);
        std::vector<std::int64_t> times;
        // Reads the times inside the callback because finish empties the lists before it returns.
        // The last call, made for the chunk with the final word, leaves both times in the
        // variable.
        manager->setPartialCallback([&](const std::string&) { times = manager->getTokenTimestampsMs(); });
        const std::string text = manager->finish();
        // The first three bytes of a word's piece mark the start of a word. They are dropped at
        // the beginning of the transcript and become a space further on.
        EXPECT_EQ(text, eou_oracle::piece(wordToken(word(0))).substr(3) + eou_oracle::piece(wordToken(word(1))).replace(0, 3, " "))
            << c.slots << " slots, word in slot " << c.wordSlot;
        EXPECT_EQ(times, (std::vector<std::int64_t>{160, c.wordSlot * 80}));
        // Two chunks from the loop and two padded ones from finish. Together they advance 4 x 5120
        // = 20480 samples, more than the 19200 of the longest case.
        EXPECT_EQ(manager->processedChunks(), 4);
        EXPECT_GE(manager->totalSamplesProcessed(), static_cast<std::int64_t>(audio.size()))
            << "every sample was inside a decoded shift";
    }
}

TEST(StreamingEouAsrManager, FinishPadsAFewSamplesIntoOneChunkAndASecondFinishReturnsNothing) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    std::vector<float> audio(100, 0.0f);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->processedChunks(), 1);
    // Nothing is buffered any more, so this call must not decode a chunk made of padding alone;
    // the unchanged counter below proves it.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->processedChunks(), 1);

    // A word: finish returns it and empties the lists.
    const auto word0 = eou_oracle::render({word(0)});
    // The word's 1280 samples arrive as 100 and 1180, both less than a chunk, and finish has to
    // join them before padding.
    manager->appendAudio(pcm(word0.data(), 100));
    manager->appendAudio(pcm(word0.data() + 100, word0.size() - 100));
    EXPECT_EQ(manager->finish(), eou_oracle::piece(wordToken(word(0))).substr(3));
    EXPECT_TRUE(manager->getRawTokenStrings().empty());
    EXPECT_EQ(manager->finish(), "");
}

// Which model call fails: the joint throws, or the encoder's "encoded_output" is missing.
// One case each, so each stays well inside the time limit under the sanitizers.
class StreamingEouRetry : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamingEouRetry, AFailedChunkIsRetriedExactly) {
    const std::string failure = GetParam();
    const StreamingChunkSize size = StreamingChunkSize::ms320;
    // The pause in the script matters: the retry must also leave the end-of-utterance timer as it
    // was, or the confirmed times would differ from the undisturbed run.
    const auto codes = scriptWithPause(10, 5);
    const auto audio = eou_oracle::render(codes);

    // Every encoder call's inputs that the retry must see again: the chunk counter and the
    // pre-encode cache.
    struct Seen {
        int length;
        std::vector<float> preCache;
        bool operator==(const Seen&) const = default;
    };
    // Streams the audio once with fresh models and a fresh manager, making the model named by
    // failing go wrong at call failAt, counted from 1. An empty name disturbs nothing and gives
    // the reference run. The inputs and the number of joint calls go out through the last two
    // parameters.
    const auto run = [&](const std::string& failing, int failAt, std::vector<Seen>& seen, int& jointCalls) {
        auto encoderTap = std::make_shared<ModelTap>();
        auto jointTap = std::make_shared<ModelTap>();
        encoderTap->before = [&](int, const MLFeatureProvider& input) {
            // Copies the values out as plain numbers before the model runs, so later changes to
            // the arrays cannot alter what was recorded.
            seen.push_back({static_cast<int>((*input.featureValue("cache_last_channel_len")->multiArrayValue())[0]),
                            input.featureValue("pre_cache")->multiArrayValue()->toFloats()});
        };
        encoderTap->after = [&](int call, std::map<std::string, MLFeatureValue>& outputs) {
            // The encoder has already run when its output is removed. This is the case where new
            // caches exist but must not be taken over, since the chunk as a whole fails.
            if (failing == "encoded_output" && call == failAt) outputs.erase("encoded_output");
        };
        jointTap->before = [&](int call, const MLFeatureProvider&) {
            // Throws in the middle of a chunk, possibly after earlier joint calls have produced
            // tokens. Those tokens must be discarded, or the retry would emit them twice.
            if (failing == "joint" && call == failAt) throw MLModelError(MLModelError::Code::predictionFailed, "joint failed");
        };
        StreamingEouModels models = oracleModels(size);
        models.streamingEncoder = tapped(models.streamingEncoder, encoderTap);
        models.joint = tapped(models.joint, jointTap);
        StreamingEouAsrManager manager({}, size, 160);
        manager.loadModels(models);
        auto result = stream(manager, audio, {4000}, true);
        jointCalls = jointTap->calls;
        return result;
    };
    std::vector<Seen> undisturbedSeen;
    int undisturbedJointCalls = 0;
    const StreamResult undisturbed = run("", 0, undisturbedSeen, undisturbedJointCalls);
    // A minimum number of joint calls, so the loop below really tries many places inside a chunk
    // and not just its beginning.
    ASSERT_GT(undisturbedJointCalls, 30);
    ASSERT_FALSE(undisturbed.eouTimesMs.empty());

    const auto check = [&](const StreamResult& result, std::vector<Seen> seen, const std::string& label) {
        expectSameStream(result, undisturbed, label);
        // The failed chunk's encoder call is repeated with the very same inputs, once.
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        EXPECT_TRUE(seen == undisturbedSeen) << label << ": " << seen.size() << " distinct encoder inputs, " << undisturbedSeen.size()
                                             << " undisturbed";
    };
    const int failingCalls = failure == "joint" ? undisturbedJointCalls : static_cast<int>(undisturbedSeen.size());
    // Fails each call of the undisturbed run in turn, one complete stream per position, so the
    // cost grows with the square of the script's length. Keep the script short.
    for (int n = 1; n <= failingCalls; ++n) {
        std::vector<Seen> seen;
        int calls = 0;
        const StreamResult result = run(failure, n, seen, calls);
        check(result, seen, failure + " failing at call " + std::to_string(n));
        if (failure == "joint") {
            // A retried chunk repeats its joint calls, so the total must rise. An equal count
            // would mean that the injected failure was never reached.
            EXPECT_GT(calls, undisturbedJointCalls);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StreamingEouAsrManager, StreamingEouRetry, ::testing::Values("joint", "encoded_output"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "joint" ? std::string("JointThrows") : std::string("EncoderOutputMissing");
                         });

TEST(StreamingEouAsrManager, AMissingEncoderOutputIsReportedAndAMissingCacheOutputKeepsItsState) {
    auto encoderTap = std::make_shared<ModelTap>();
    std::vector<std::vector<float>> preCachesIn, preCachesOut;
    encoderTap->before = [&](int, const MLFeatureProvider& input) {
        preCachesIn.push_back(input.featureValue("pre_cache")->multiArrayValue()->toFloats());
    };
    encoderTap->after = [&](int call, std::map<std::string, MLFeatureValue>& outputs) {
        // Recorded before the output is removed, because at() throws for a missing name. The list
        // therefore keeps what the encoder produced even where the recognizer does not receive it.
        preCachesOut.push_back(outputs.at("new_pre_cache").multiArrayValue()->toFloats());
        // The two removals stand for two different rules: without a new cache the chunk still
        // counts and the old cache is used again, while without the encoded output the chunk
        // fails.
        if (call == 2) outputs.erase("new_pre_cache");
        if (call == 4) outputs.erase("encoded_output");
    };
    StreamingEouModels models = oracleModels(StreamingChunkSize::ms160);
    models.streamingEncoder = tapped(models.streamingEncoder, encoderTap);
    StreamingEouAsrManager manager;
    manager.loadModels(models);
    // Five slots are 6400 samples and make four full chunks, so the failure at call 4 hits the
    // last one.
    const auto audio = eou_oracle::render({word(0), word(1), word(2), word(3), word(4)});
    manager.appendAudio(pcm(audio.data(), audio.size()));
    try {
        manager.processBufferedAudio();
        ADD_FAILURE() << "a missing encoder output went unnoticed";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_STREQ(error.what(), "ASR processing failed: Missing encoder output");
    }
    // Only the three completed chunks are counted. The failed one stays pending and is decoded by
    // the next call to processBufferedAudio.
    EXPECT_EQ(manager.processedChunks(), 3);
    ASSERT_EQ(preCachesIn.size(), 4u);
    EXPECT_EQ(preCachesIn[2], preCachesOut[0]) << "chunk 2 (no new_pre_cache) kept chunk 1's cache";
    manager.processBufferedAudio();
    // The list counts from 0, so entry 4 is the fifth encoder call: the retry of call 4, stored in
    // entry 3.
    EXPECT_EQ(preCachesIn[4], preCachesIn[3]) << "the failed chunk replaced no state";
    EXPECT_EQ(manager.processedChunks(), 4);
}

TEST(StreamingEouAsrManager, NothingIsDecodedBeforeLoadingOrAfterCleanup) {
    StreamingEouAsrManager manager;
    const auto audio = eou_oracle::render({word(0), word(1)});
    manager.appendAudio(pcm(audio.data(), audio.size()));
    // Runs a call that must fail with the notInitialized case. An ASRError of another case is
    // reported as a mismatch, and so is a call that returns normally.
    const auto notInitialized = [&](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "decoded without models";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        }
    };
    notInitialized([&] { manager.processBufferedAudio(); });
    notInitialized([&] { manager.finish(); });
    EXPECT_EQ(manager.processedChunks(), 0);

    manager.loadModels(oracleModels(StreamingChunkSize::ms160));
    int partials = 0;
    manager.setPartialCallback([&](const std::string&) { ++partials; });
    manager.appendAudio(pcm(audio.data(), audio.size()));
    manager.processBufferedAudio();
    // One chunk of 2560 samples was decoded. Had the audio from before loading still been queued,
    // there would be 5120 samples, three chunks with a word each, and three calls.
    EXPECT_EQ(partials, 1);
    manager.reset();
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    manager.appendAudio(pcm(audio.data(), audio.size()));
    manager.processBufferedAudio();
    // The count also shows that reset drops buffered audio. The first pass left 1280 samples; with
    // those kept, 3840 would be waiting and two chunks would report a partial.
    EXPECT_EQ(partials, 2) << "reset keeps the models and the callbacks";
    EXPECT_EQ(manager.getPartialTranscript(), eou_oracle::piece(wordToken(word(0))).substr(3));

    manager.cleanup();
    manager.appendAudio(pcm(audio.data(), audio.size()));
    // A full chunk is waiting, so the refusal comes from the missing models and not from a lack of
    // audio.
    notInitialized([&] { manager.processBufferedAudio(); });
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST(StreamingEouAsrManager, InjectedSilenceIsDecodedLikeAudioAndBadDurationsAreRefused) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    // 1e300 is finite and positive, so a check for sign and infinity alone would let it through,
    // yet its sample count fits no integer type. The check has to come before the conversion.
    for (const double bad : {-0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300})
        EXPECT_THROW(manager->injectSilence(bad), std::invalid_argument) << bad;
    manager->injectSilence(0.00001); // 0.16 samples: none
    manager->injectSilence(0.25);    // 4000 samples: two chunks, 1440 left
    manager->processBufferedAudio();
    // Chunks start at 0 and 1280, the second ending at 3840 of the 4000 samples. Two shifts are
    // then consumed: 4000 - 2560 = 1440.
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->finish(), "");
    // The 1440 remaining samples are more than one shift, so finish needs two padded chunks: the
    // first takes 1280 and the second the last 160.
    EXPECT_EQ(manager->processedChunks(), 4);
}

TEST(StreamingEouAsrManager, ThePartialCallbackGetsTheWholeTranscriptAndMayReadTheRecognizer) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    std::vector<std::string> transcripts;
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        transcripts.push_back(text);
        EXPECT_EQ(text, manager->getPartialTranscript());
    });
    // Each slot is one chunk's shift at this size. The silent slots in between must not cause a
    // callback, which is why five slots give three calls.
    const std::vector<int> codes{word(0), suffix(0), silence, word(1), silence};
    const auto audio = eou_oracle::render(codes);
    manager->appendAudio(pcm(audio.data(), audio.size()));
    // No call to processBufferedAudio comes before this, so finish decodes the four full chunks as
    // well as the padded last one.
    const std::string final = manager->finish();
    ASSERT_EQ(transcripts.size(), 3u) << "one call per chunk with tokens";
    const std::string first = eou_oracle::piece(wordToken(word(0))).substr(3);
    EXPECT_EQ(transcripts[0], first);
    EXPECT_EQ(transcripts[1], first + eou_oracle::piece(wordToken(suffix(0))));
    // The last partial equals the returned text, so a display that follows the callbacks needs no
    // correction at the end.
    EXPECT_EQ(transcripts[2], final);
}

TEST(StreamingEouAsrManager, AudioAppendedFromAnotherThreadWhileDecodingIsNeitherLostNorDecodedTwice) {
    const auto codes = eou_oracle::randomScript(300, 9);
    const auto audio = eou_oracle::render(codes);
    auto manager = recognizer(StreamingChunkSize::ms160, 240);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // 700 does not divide the 1280-sample shift, so pieces end in the middle of slots. The
        // last piece is shortened to what is left, to avoid reading past the audio.
        for (std::size_t at = 0; at < audio.size(); at += 700)
            manager->appendAudio(pcm(audio.data() + at, std::min<std::size_t>(700, audio.size() - at)));
        done = true;
    });
    // Together with the loop below, two threads decode at once while a third appends. If both took
    // the same chunk, tokens would appear twice; if they finished out of order, the times would be
    // wrong.
    std::thread second([&] {
        while (!done) manager->processBufferedAudio();
    });
    while (!done) manager->processBufferedAudio();
    producer.join();
    second.join();
    // Both decoding loops may see the flag and stop before the last appended samples were decoded.
    // This call, made once all threads are joined, takes the full chunks still waiting.
    manager->processBufferedAudio();
    // Expects full chunks only, since finish is not called and would empty the lists that are
    // compared here.
    const auto expected =
        eou_oracle::expect(codes, StreamingChunkSize::ms160, 240,
                           eou_oracle::fullChunks(static_cast<std::int64_t>(audio.size()), StreamingChunkSize::ms160));
    EXPECT_EQ(manager->getTokenTimestampsMs(), expected.timesMs);
    EXPECT_EQ(manager->getRawTokenStrings(), expected.rawPieces);
    EXPECT_EQ(manager->getEouTimestampsMs(), expected.eouTimesMs);
}

TEST(StreamingEouAsrManager, BuffersOfOtherFormatsAreConverted) {
    auto manager = recognizer(StreamingChunkSize::ms160);
    AudioPCMBuffer stereo(*AudioFormat::floatNonInterleaved(48000, 2), 9600);
    // Converted, this leaves 640 samples to spare over the 2560 of one chunk, so a resampler that
    // holds a few back does not change the count. A second chunk would need 3840.
    stereo.setFrameLength(9600); // 200 ms: 3200 samples at 16 kHz
    manager->appendAudio(stereo);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
}

TEST(StreamingEouAsrManager, DebugFeaturesAreWrittenPrivatelyAndWhole) {
    TempDir dir;
    auto manager = recognizer(StreamingChunkSize::ms160, 1280, true);
    const auto audio = eou_oracle::render({word(0), word(1), word(2)});
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    const fs::path path = dir.file("features.json");
    // An older file is in the way, created with ordinary permissions. The save must replace its
    // contents and must not inherit its access mode.
    std::ofstream(path) << "old";
    manager->saveDebugFeatures(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const auto json = nlohmann::json::parse(in);
    // Three slots are 3840 samples and give two chunks, each with 128 x 17 values: 4352 in all.
    EXPECT_EQ(json.at("count").get<int>(), 2 * 128 * 17);
    EXPECT_EQ(json.at("mel_features").size(), 2u * 128 * 17);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file is left";
    // The parent folder does not exist, so the save has to report failure. The count after it
    // checks that nothing was left behind in the folder above.
    EXPECT_THROW(manager->saveDebugFeatures(dir.file("absent/features.json")), std::exception);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto quiet = recognizer(StreamingChunkSize::ms160);
    quiet->appendAudio(pcm(audio.data(), audio.size()));
    quiet->processBufferedAudio();
    quiet->saveDebugFeatures(path);
    std::ifstream again(path);
    // Without the debug flag no features are collected, but the save still writes a valid file. A
    // count of 0 also shows that the earlier contents were replaced.
    EXPECT_EQ(nlohmann::json::parse(again).at("count").get<int>(), 0);
}

// A copy of the 160 ms oracle folder; `fused` decides what lies at the fused model's name.
enum class Fused { absent, working, broken };
// The returned path lies inside dir, so the TempDir must outlive every use of it. Working on a
// copy keeps the shared oracle folder untouched by the damage done here.
fs::path folderWith(const TempDir& dir, Fused fused, bool brokenJoint = false) {
    const fs::path folder = fs::path(dir.path()) / "set";
    copyFolder(oracleFolder(StreamingChunkSize::ms160), folder);
    const fs::path fusedPath = folder / StreamingEouAsrManager::fusedModelFile;
    // Also removes the fused model for the broken case. Otherwise the files of the working model
    // would remain beside the damaged program.
    if (fused != Fused::working) fs::remove_all(fusedPath);
    if (fused == Fused::broken) {
        fs::create_directories(fusedPath);
        std::ofstream(fusedPath / "model.mil") << "not a program";
    }
    if (brokenJoint) {
        // A joint whose input width no encoder output has: every reference step fails.
        fs::remove_all(folder / ModelNames::ParakeetEOU::jointFile);
        tolvek::modelgen::ModelBuilder b;
        const auto step = b.input("encoder_step", tolvek::ml::MLMultiArrayDataType::float32, {1, 3, 1});
        // No operation reads this input. It is declared so that the joint still takes a decoder
        // step by name, and the width of the encoder step stays the one thing that does not fit.
        b.input("decoder_step", tolvek::ml::MLMultiArrayDataType::float32, {1, 640, 1});
        b.output(b.op("identity", {{"x", step}}, tolvek::modelgen::OutType{tolvek::ml::mil::ScalarType::fp32, {1, 3, 1}}, "token_id"));
        b.write(folder / ModelNames::ParakeetEOU::jointFile);
    }
    return folder;
}

TEST(StreamingEouAsrManager, OnlyTheExactValueOneSwitchesToTheFusedModel) {
    const auto audio = eou_oracle::render({word(0), word(1), word(2)});
    // Spellings other than "1": the broken fused model is never touched, no warning.
    for (const char* value : {static_cast<const char*>(nullptr), "true", "0", "", " 1", "1 ", "01", "yes"}) {
        TempDir dir;
        const fs::path folder = folderWith(dir, Fused::broken);
        testing::EnvironmentScope env("KELV_EOU_FUSED", value);
        WarningCapture warnings;
        StreamingEouAsrManager manager;
        // The load succeeds only if the broken fused model is left alone, since the same folder
        // makes it throw in the next block.
        EXPECT_NO_THROW(manager.loadModelsFrom(folder)) << (value ? value : "unset");
        EXPECT_TRUE(warnings.lines().empty()) << (value ? value : "unset");
    }
    {
        TempDir dir;
        testing::EnvironmentScope env("KELV_EOU_FUSED", "1");
        StreamingEouAsrManager manager;
        EXPECT_THROW(manager.loadModelsFrom(folderWith(dir, Fused::broken)), std::exception)
            << "a fused model that fails to load fails the load";
    }
    {
        TempDir dir;
        const fs::path folder = folderWith(dir, Fused::absent);
        testing::EnvironmentScope env("KELV_EOU_FUSED", "1");
        WarningCapture warnings;
        StreamingEouAsrManager manager;
        manager.loadModelsFrom(folder);
        // Compares the whole list, so the warning must come exactly once and nothing else may be
        // logged in its category.
        EXPECT_EQ(warnings.lines(),
                  (std::vector<std::string>{"KELV_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                            folder.string() + "; using reference decoder+joint path"}));
        manager.appendAudio(pcm(audio.data(), audio.size()));
        manager.processBufferedAudio();
        // Three slots give two full chunks with one word each, which shows that the fallback
        // really decodes and does not merely load.
        EXPECT_EQ(manager.getRawTokenStrings().size(), 2u);
    }
    // With a joint that always fails, only the fused path decodes.
    for (const char* value : {"1", "0"}) {
        TempDir dir;
        // The fused model works and the joint does not, so the outcome tells which path was taken:
        // with "1" tokens appear, with "0" the first chunk throws.
        const fs::path folder = folderWith(dir, Fused::working, true);
        testing::EnvironmentScope env("KELV_EOU_FUSED", value);
        StreamingEouAsrManager manager;
        manager.loadModelsFrom(folder);
        manager.appendAudio(pcm(audio.data(), audio.size()));
        if (std::string(value) == "1") {
            manager.processBufferedAudio();
            EXPECT_EQ(manager.getRawTokenStrings().size(), 2u);
        } else {
            EXPECT_THROW(manager.processBufferedAudio(), MLModelError);
        }
    }
}

TEST(StreamingEouAsrManager, AFailedLoadKeepsWhatWasLoadedBefore) {
    TempDir dir;
    const fs::path folder = folderWith(dir, Fused::absent);
    // Valid JSON, but numbers where the vocabulary needs strings. The model files are intact, so
    // the failure comes from the vocabulary and tests that a partly successful load replaces
    // nothing.
    std::ofstream(folder / ModelNames::ParakeetEOU::vocab) << "[1, 2]";
    auto manager = recognizer(StreamingChunkSize::ms160);
    EXPECT_THROW(manager->loadModelsFrom(folder), ASRError);
    const auto audio = eou_oracle::render({word(0), word(1)});
    manager->appendAudio(pcm(audio.data(), audio.size()));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), eou_oracle::piece(wordToken(word(0))).substr(3));
    // An empty model set is refused at loading time, with a different exception type from the
    // failed folder load above.
    EXPECT_THROW(manager->loadModels(StreamingEouModels{}), std::invalid_argument);
}

TEST(StreamingEouAsrManager, TheDefaultFolderRepeatsTheFamilyFolder) {
    TempDir data;
    // Sends the default data folder into the temporary one, so the test neither finds nor touches
    // models installed for the user running it.
    testing::EnvironmentScope env("XDG_DATA_HOME", data.path().c_str());
    // Keeps the first load from fetching the models it cannot find. It has to fail with
    // DownloadError instead.
    OfflineScope offline(true);
    const fs::path models = fs::path(data.path()) / "Kelvane" / "Models";
    copyFolder(oracleFolder(StreamingChunkSize::ms160), models / "parakeet-eou-streaming" / "160ms");
    StreamingEouAsrManager once;
    EXPECT_THROW(once.loadModels(), DownloadError) << "the family folder once is not where the recognizer looks";

    // The family folder name has to appear twice in a row below the default models folder.
    // Existing installations depend on this layout, so joining the path differently would make
    // their cached models invisible.
    copyFolder(oracleFolder(StreamingChunkSize::ms160), models / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms");
    StreamingEouAsrManager twice;
    EXPECT_NO_THROW(twice.loadModels());
    const auto audio = eou_oracle::render({word(0), word(1)});
    twice.appendAudio(pcm(audio.data(), audio.size()));
    twice.processBufferedAudio();
    EXPECT_EQ(twice.processedChunks(), 1);

    // A given base folder holds the variant's folder name below it.
    TempDir base;
    copyFolder(oracleFolder(StreamingChunkSize::ms1280), fs::path(base.path()) / "parakeet-eou-streaming" / "1280ms");
    StreamingEouAsrManager given({}, StreamingChunkSize::ms1280);
    EXPECT_NO_THROW(given.loadModels(fs::path(base.path()), tolvek::ml::MLModelConfiguration{tolvek::ml::MLComputeUnits::cpuOnly}));
    // The configuration passed to loadModels takes the place of the default one given to the
    // constructor.
    EXPECT_EQ(given.configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
}

TEST(StreamingEouAsrManager, BaseFoldersThatWouldPurgeTheWrongFolderAreRefusedBeforeAnythingChanges) {
    // A cached set whose vocabulary is damaged: loading it fails, and the recovery would purge
    // "<base>/parakeet-eou-streaming/160ms" and download it again.
    TempDir work;
    const fs::path damaged = fs::path(work.path()) / "parakeet-eou-streaming" / "160ms";
    copyFolder(oracleFolder(StreamingChunkSize::ms160), damaged);
    std::ofstream(damaged / ModelNames::ParakeetEOU::vocab) << "[\"damaged\"]";
    TempDir elsewhere;
    // Makes the damaged set reachable through a second base folder. A purge that follows the link
    // would delete files outside the folder the caller named.
    fs::create_symlink(fs::path(work.path()) / "parakeet-eou-streaming", fs::path(elsewhere.path()) / "parakeet-eou-streaming");
    fs::create_symlink("/", fs::path(elsewhere.path()) / "root");
    // Points downloads at the local machine, so a recovery that starts despite the refusal does
    // not reach the public registry.
    testing::EnvironmentScope registry("REGISTRY_URL", "http://127.0.0.1:9");

    const fs::path saved = fs::current_path();
    // With the damaged set's parent as working directory, the empty base would resolve to exactly
    // that set. Refusing it therefore protects a real folder here and not just an absent one.
    fs::current_path(work.path());
    // Covers the root written plainly, reached through ".." and reached through a link, which a
    // comparison of path text alone would miss. The last base is an ordinary folder whose family
    // folder is itself a link.
    for (const fs::path& base :
         {fs::path(""), fs::path("/"), fs::path("/tmp/.."), fs::path(elsewhere.path()) / "root", fs::path(elsewhere.path())}) {
        StreamingEouAsrManager manager;
        try {
            manager.loadModels(base, std::nullopt);
            ADD_FAILURE() << "'" << base << "' was accepted";
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find("Refusing models folder"), std::string::npos) << error.what();
        }
        // Checked after each base, because a purge would remove this file even if the call ended
        // with the expected error.
        EXPECT_TRUE(fs::exists(damaged / ModelNames::ParakeetEOU::encoderFile)) << "'" << base << "' touched the cache";
    }
    // The working directory belongs to the whole process, so later tests would otherwise inherit
    // it, and the temporary folder would be deleted while still in use. Failed expectations do not
    // leave the test, so this line is reached after them.
    fs::current_path(saved);
}

} // namespace
} // namespace kelvane
