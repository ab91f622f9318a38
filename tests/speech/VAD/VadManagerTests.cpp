#include "VadTestSupport.h"

#include "speech/Shared/AudioPCMBuffer.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/VAD/VadError.h"
#include "speech/VAD/VadManager.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelvane;
using namespace kelvane::testing;

namespace {

// The error processChunk throws, or a failure.
VadError chunkError(VadManager& manager, std::span<const float> chunk) {
    // Only VadError is caught; another exception leaves the helper and fails the test under its
    // own name.
    try {
        manager.processChunk(chunk);
    } catch (const VadError& error) {
        return error;
    }
    ADD_FAILURE() << "no VadError";
    // A filler for the return type. A test that expects notInitialized still fails, because the
    // failure above is already recorded.
    return VadError::notInitialized();
}

} // namespace

TEST(VadManager, ProbabilitiesStatesAndContextFollowTheModelChunkByChunk) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel());
    // 0.84999996f is the float just below 0.85f, so the last two chunks and the second one
    // together fix the threshold as inclusive.
    const std::vector<float> probabilities{0.1f, 0.85f, 0.9f, 0.84999996f};
    const std::vector<float> audio = audioWithProbabilities(probabilities);
    const auto results = manager.processAudioSamples(audio);
    ASSERT_EQ(results.size(), probabilities.size());
    for (std::size_t k = 0; k < results.size(); ++k) {
        const VadResult& r = results[k];
        EXPECT_EQ(r.probability, probabilities[k]) << k;
        EXPECT_EQ(r.isVoiceActive, probabilities[k] >= 0.85f) << k; // 0.85 itself is voice
        EXPECT_GE(r.processingTime, 0.0);
        // The hidden state counts chunks; so does the second half of the cell state.
        EXPECT_EQ(r.outputState.hiddenState, std::vector<float>(128, static_cast<float>(k + 1))) << k;
        // The cell state is checked in two halves: values 64 to 127 count chunks like the hidden
        // state, values 0 to 63 hold the context the model saw.
        for (std::size_t i = 64; i < 128; ++i) ASSERT_EQ(r.outputState.cellState[i], static_cast<float>(k + 1)) << k;
        // The context handed on is the chunk's last 64 samples...
        const std::vector<float> tail(audio.begin() + static_cast<long>(k * 4096 + 4032),
                                      audio.begin() + static_cast<long>(k * 4096 + 4096));
        EXPECT_EQ(r.outputState.context, tail) << k;
        // ...and the model saw the previous chunk's tail ahead of this chunk (zeros first).
        const std::vector<float> seen(r.outputState.cellState.begin(), r.outputState.cellState.begin() + 64);
        EXPECT_EQ(seen, k == 0 ? std::vector<float>(64, 0.0f) : results[k - 1].outputState.context.vector()) << k;
    }
    EXPECT_EQ(manager.process(std::span<const float>(audio)).size(), results.size());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.currentConfig(), VadConfig::defaultConfig());
}

TEST(VadManager, ShortChunksArePaddedWithTheirLastSample) {
    // The threshold is 0.5 because the padded chunk of 0.7 below has to count as voice, which it
    // would not at the default 0.85.
    VadManager manager(threshold(0.5f), loadSileroModel());
    struct Case {
        std::vector<float> chunk;
        float padValue;
    };
    std::vector<float> ten(10);
    for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)] = 0.6f + 0.01f * static_cast<float>(i);
    // The chunk of ten ends at about 0.69. All of its context, samples 4032 to 4095, is padding
    // and must repeat that value, not the first one. An empty chunk has no last sample and is
    // filled with zeros.
    const Case cases[] = {{ten, ten.back()}, {{0.25f}, 0.25f}, {{}, 0.0f}};
    for (const Case& c : cases) {
        const VadResult r = manager.processChunk(c.chunk);
        EXPECT_EQ(r.probability, c.chunk.empty() ? 0.0f : c.chunk.front());
        EXPECT_EQ(r.outputState.context, std::vector<float>(64, c.padValue)) << c.chunk.size();
    }

    // 4097 samples: the second chunk is sample 4096 repeated.
    std::vector<float> audio = audioWithProbabilities({0.2f});
    audio.push_back(0.7f);
    const auto results = manager.processAudioSamples(audio);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].probability, 0.7f);
    EXPECT_TRUE(results[1].isVoiceActive);
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(64, 0.7f));

    // A longer chunk is cut to its first 4096 samples.
    const std::vector<float> two = audioWithProbabilities({0.3f, 0.9f});
    // The context must come from samples 4032 to 4095, the end of the part that was used, and not
    // from the end of the 8192 given.
    const VadResult cut = manager.processChunk(two);
    EXPECT_EQ(cut.probability, 0.3f);
    EXPECT_EQ(cut.outputState.context, std::vector<float>(two.begin() + 4032, two.begin() + 4096));
}

TEST(VadManager, ShortStatesEnterTheModelPaddedWithZeros) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel());
    // The fields are the hidden state, the cell state and the context, all shorter than the 128,
    // 128 and 64 values the model takes.
    const VadState state{{5.0f, 6.0f}, std::vector<float>(100, 2.0f), {9.0f, 8.0f, 7.0f}};
    const VadResult r = manager.processChunk(audioWithProbabilities({0.4f}), state);
    // The model adds one to each hidden value: 5 and 6 come back as 6 and 7, and the 126 padded
    // zeros as 1.
    std::vector<float> hidden(128, 1.0f);
    hidden[0] = 6.0f;
    hidden[1] = 7.0f;
    EXPECT_EQ(r.outputState.hiddenState, hidden);
    // Cell values 64...99 were given, 100...127 were zeros: each plus one.
    for (std::size_t i = 64; i < 128; ++i) EXPECT_EQ(r.outputState.cellState[i], i < 100 ? 3.0f : 1.0f) << i;
    std::vector<float> context(64, 0.0f);
    // The given values stay in front and the zeros follow; padding ahead of them would shift the
    // context against the audio.
    context[0] = 9.0f, context[1] = 8.0f, context[2] = 7.0f;
    EXPECT_EQ(std::vector<float>(r.outputState.cellState.begin(), r.outputState.cellState.begin() + 64), context);
}

TEST(VadManager, OutputsAreFoundBySubstringAndReadFromHalfPrecision) {
    // 0.625 and 0.25 are exact in half precision, so both variants can be compared for equality.
    const std::vector<float> audio = audioWithProbabilities({0.625f, 0.25f});
    for (const SileroVariant variant : {SileroVariant::renamedOutput, SileroVariant::halfPrecision}) {
        VadManager manager(VadConfig::defaultConfig(), loadSileroModel(variant));
        const auto results = manager.processAudioSamples(audio);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].probability, 0.625f);
        EXPECT_EQ(results[1].probability, 0.25f);
        // The second chunk's count of 2 shows that the state also survives the renamed or
        // half-precision outputs from one chunk to the next.
        EXPECT_EQ(results[1].outputState.hiddenState, std::vector<float>(128, 2.0f));
    }
}

TEST(VadManager, MissingOrShortOutputsAreRefusedNamingThem) {
    struct Case {
        SileroVariant variant;
        std::string description;
        std::vector<std::string> errorLines;
    };
    // The expected texts carry the prefix twice and are compared whole. A missing cell state also
    // logs a line of its own, while outputs that are too short leave only the common line.
    const Case cases[] = {
        {SileroVariant::emptyProbability,
         "Model processing failed: Model processing failed: Output vad_output holds 0 values; at least 1 expected",
         {}},
        {SileroVariant::shortHiddenState,
         "Model processing failed: Model processing failed: Output new_hidden_state holds 64 values; at least 128 expected",
         {}},
        {SileroVariant::withoutCellState,
         "Model processing failed: Model processing failed: No new cell state output",
         {"error VadManager: No new cell state output found"}},
    };
    for (const Case& c : cases) {
        VadManager manager(VadConfig::defaultConfig(), loadSileroModel(c.variant));
        MessageLog log;
        const VadError error = chunkError(manager, audioWithProbabilities({0.5f}));
        EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_EQ(error.what(), c.description);
        std::vector<std::string> expected = c.errorLines;
        // The common line comes after the specific one, so the order of the two is checked as
        // well.
        expected.push_back("error VadManager: Model processing failed: " + error.message());
        EXPECT_EQ(log.linesStartingWith("error"), expected);
    }
}

TEST(VadManager, WithoutAModelOnlyEmptyAudioSucceeds) {
    VadManager manager(VadConfig::defaultConfig(), noModel());
    EXPECT_FALSE(manager.isAvailable());
    // Without samples no chunk is formed, so the missing model is never noticed; a single chunk,
    // even one of 10 samples, is enough to throw.
    EXPECT_TRUE(manager.processAudioSamples({}).empty());
    EXPECT_TRUE(manager.segmentSpeech(std::span<const float>(), VadSegmentationConfig::defaultConfig()).empty());
    EXPECT_EQ(chunkError(manager, std::vector<float>(4096, 0.5f)).kind(), VadError::Kind::notInitialized);
    EXPECT_THROW(manager.processAudioSamples(std::vector<float>(10, 0.5f)), VadError);
}

TEST(VadManager, FilesAndBuffersAreConvertedFirst) {
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel());
    const std::vector<float> audio = audioWithProbabilities({0.5f, 0.25f, 0.75f});

    // A 16 kHz float buffer is taken as it is.
    AudioPCMBuffer buffer(*AudioFormat::floatNonInterleaved(16000, 1), audio.size());
    // The constructor only sets the capacity; the frame length says how many samples are valid and
    // must be set before the buffer is processed.
    buffer.setFrameLength(audio.size());
    std::copy(audio.begin(), audio.end(), buffer.floatChannelData(0));
    const auto fromBuffer = manager.process(buffer);
    ASSERT_EQ(fromBuffer.size(), 3u);
    EXPECT_EQ(fromBuffer[2].probability, 0.75f);

    // A 16-bit WAV file at 16 kHz: the probabilities come back within its quantisation.
    tolvek::testing::TempDir dir;
    const std::filesystem::path file = dir.file("chunks.wav");
    const auto bytes = AudioWAV::data(audio, 16000, false);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto fromFile = manager.process(file);
    ASSERT_EQ(fromFile.size(), 3u);
    // One step of 16 bits is about 0.00003, so 0.0001 leaves room for rounding but not for a
    // sample taken from the wrong place.
    EXPECT_NEAR(fromFile[0].probability, 0.5f, 1e-4);
    EXPECT_NEAR(fromFile[1].probability, 0.25f, 1e-4);
}

TEST(VadManager, TwoManagersKeepTheirOwnInputs) {
    VadManager first(VadConfig::defaultConfig(), loadSileroModel());
    VadManager second(VadConfig::defaultConfig(), loadSileroModel());
    const std::vector<float> a = audioWithProbabilities({0.1f}), b = audioWithProbabilities({0.9f});
    // The calls alternate between the managers. Each then continues from its own state, so the
    // second manager's hidden state is 2 after its two chunks and not 4.
    const VadResult ra = first.processChunk(a);
    const VadResult rb = second.processChunk(b);
    EXPECT_EQ(first.processChunk(a, ra.outputState).probability, 0.1f);
    EXPECT_EQ(second.processChunk(b, rb.outputState).outputState.hiddenState, std::vector<float>(128, 2.0f));
}

TEST(VadManager, StoredDefaults) {
    // The log has to exist before the manager, because the only expected line is written during
    // construction.
    MessageLog log;
    VadManager manager(VadConfig::defaultConfig(), loadSileroModel());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info VadManager: VAD initialized with provided model"}));
    EXPECT_EQ(manager.logger().category(), "VadManager");
    EXPECT_EQ(manager.logger().subsystem(), "com.drevani");
    EXPECT_EQ(manager.audioConverter().targetFormat(), *AudioFormat::floatNonInterleaved(16000, 1));
    EXPECT_FALSE(manager.audioConverter().debug());
    EXPECT_EQ(VadManager::chunkSize, 4096);
    EXPECT_EQ(VadManager::sampleRate, 16000);
    // A vector of samples goes to the sample form.
    const std::vector<float> audio = audioWithProbabilities({0.5f});
    // A vector converts to a span of samples, and this call must pick that overload over those for
    // files and buffers.
    EXPECT_EQ(manager.process(audio).size(), 1u);
}
