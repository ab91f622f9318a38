/*
 * Checks that the streaming and offline recognizers keep audio and results straight when one
 * thread appends or processes while another is transcribing. Each test wraps the encoder so that
 * its first call blocks, waits until a worker thread is held inside it, adds audio from the test
 * thread, then releases the encoder and joins. Transcripts are compared only after the joins, when
 * no worker can still change them.
 */
#include "speech/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "speech/ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include "tests/speech/ASR/Parakeet/Unified/UnifiedRecognizerSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

using namespace unifiedtest;

const UnifiedConfig preset = UnifiedConfig::streaming2080ms();

// A second processBufferedAudio() started while the first is inside a window waits for it:
// no window is planned twice, and audio appended meanwhile is kept and decoded later.
TEST(UnifiedStreamingThreads, ASecondProcessingCallWaitsForTheWindowInProgress) {
    const OracleFolder folder(preset);
    const auto encoderFile = ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, preset.contextSuffix());
    const auto audio = tones(16000 * 5);
    // A chunk plus its right context is enough for the first processBufferedAudio() to reach the
    // encoder, which the held run below depends on.
    const auto firstWindow = static_cast<std::size_t>(preset.chunkSamples() + preset.rightSamples());

    // The undisturbed stream.
    std::string expectedTranscript;
    std::vector<TokenTiming> expectedTimings;
    int expectedWindows = 0;
    {
        WrappedSet set(folder.folder, encoderFile);
        StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
        recognizer.loadModels(set.models());
        recognizer.appendAudio(bufferOf(std::span(audio).first(firstWindow)));
        recognizer.processBufferedAudio();
        recognizer.appendAudio(bufferOf(std::span(audio).subspan(firstWindow)));
        recognizer.processBufferedAudio();
        expectedTranscript = recognizer.finish();
        expectedTimings = recognizer.consumeTokenTimings();
        // Read after finish(), so any windows that the final flush runs are counted too; the
        // threaded run reads its count at the same point.
        expectedWindows = set.encoder->calls.load();
    }

    WrappedSet set(folder.folder, encoderFile);
    std::vector<std::int64_t> windowEnds;
    // The observer runs on whichever thread is encoding, so the list it fills needs a lock.
    std::mutex endsMutex;
    StreamingUnifiedAsrManager recognizer(std::nullopt, preset, UnifiedEncoderPrecision::int8);
    recognizer.loadModels(set.models());
    set.encoder->observe = [&](const tolvek::ml::MLFeatureProvider& in) {
        std::lock_guard lock(endsMutex);
        windowEnds.push_back(static_cast<std::int64_t>((*in.featureValue("mel_length")->multiArrayValue())[0]));
    };
    // Set before the worker starts, so its very first encoder call stops and the rest of the test
    // runs against a window in progress.
    set.encoder->holdAt = 1;
    recognizer.appendAudio(bufferOf(std::span(audio).first(firstWindow)));

    std::thread first([&] { recognizer.processBufferedAudio(); });
    ASSERT_TRUE(set.encoder->waitUntilHolding());
    // Appending never waits for the window in progress.
    recognizer.appendAudio(bufferOf(std::span(audio).subspan(firstWindow)));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        recognizer.processBufferedAudio();
        secondDone = true;
    });
    // The second call cannot start a window while the first holds the recognizer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(secondDone.load());
    // The held call is already counted, so 1 means that the second thread has not reached the
    // encoder.
    EXPECT_EQ(set.encoder->calls.load(), 1);
    set.encoder->release();
    first.join();
    second.join();

    // Both calls have returned, so what they decoded together must equal the undisturbed stream,
    // whichever of them took the later audio.
    EXPECT_EQ(recognizer.finish(), expectedTranscript);
    EXPECT_EQ(recognizer.consumeTokenTimings(), expectedTimings);
    EXPECT_EQ(set.encoder->calls.load(), expectedWindows) << "no window planned twice";
    std::lock_guard lock(endsMutex);
    EXPECT_EQ(windowEnds.size(), static_cast<std::size_t>(expectedWindows));
}

// Audio appended while the offline recognizer's finish() transcribes stays for the next one.
TEST(UnifiedOfflineThreads, AudioAppendedDuringFinishIsKept) {
    const UnifiedConfig offline = UnifiedConfig::offline15s();
    // The last argument gives the frame at which an encoder call's window starts. Each recording
    // here fits one window, so it is 0 for every call and the count never needs resetting.
    ScriptedSet set(offline, 15 * offline.sampleRate, {{1, "\u2581one"}}, [](int) { return 0; });
    set.script = {{2, {1}}};
    Wrapped held(set.encoder);
    held.holdAt = 1;
    UnifiedAsrManager recognizer(std::nullopt, offline, UnifiedEncoderPrecision::int8);
    recognizer.loadModels({held.model, set.decoder, set.joint, set.tokenizer});
    const std::vector<float> audio(16000, 0.01f);
    recognizer.appendAudio(bufferOf(audio));
    std::string first;
    std::thread finishing([&] { first = recognizer.finish(); });
    ASSERT_TRUE(held.waitUntilHolding());
    recognizer.appendAudio(bufferOf(audio));
    held.release();
    finishing.join();
    EXPECT_EQ(first, "one");
    // The script yields "one" for one second of audio or two, so the first result cannot show
    // where the late audio went. This second finish() does: had the buffer been cleared after
    // transcribing, it would return an empty string.
    EXPECT_EQ(recognizer.finish(), "one") << "the audio appended meanwhile was transcribed next";
    EXPECT_EQ(recognizer.finish(), "");
}

} // namespace
} // namespace kelvane
