/*
 * Builds and caches oracle model sets per chunk size, wraps models so that a test can watch or
 * alter calls, and drives a recognizer through a whole stream. oracleModels loads from the folder
 * that oracleFolder writes, and both caches share one mutex. stream feeds audio through pcm,
 * collects callbacks and getters into a StreamResult, and expectSameStream compares two of those.
 */
#include "tests/speech/ASR/Parakeet/Streaming/support/EouRecognizerHarness.h"

#include "speech/Shared/Download/ModelNames.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kelvane::eou_test {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLState;

namespace {

// A function-local static is initialized on first use and thread-safely, so callers need not care
// about initialization order between source files.
std::mutex& setsMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

fs::path oracleFolder(StreamingChunkSize chunkSize) {
    static tolvek::testing::TempDir root;
    static std::map<int, fs::path> folders;
    std::lock_guard lock(setsMutex());
    auto found = folders.find(chunkSize);
    if (found == folders.end()) {
        const fs::path folder = fs::path(root.path()) / chunkSize.modelSubdirectory();
        eou_oracle::writeModelSet(folder, chunkSize);
        // The entry is added only after the set has been written, so a write that throws leaves no
        // entry and the next call tries again.
        found = folders.emplace(chunkSize, folder).first;
    }
    return found->second;
}

StreamingEouModels oracleModels(StreamingChunkSize chunkSize) {
    // This must run before the lock below is taken: oracleFolder locks the same mutex, which is
    // not recursive.
    const fs::path folder = oracleFolder(chunkSize);
    static std::map<int, StreamingEouModels> sets;
    std::lock_guard lock(setsMutex());
    auto found = sets.find(chunkSize);
    if (found == sets.end()) {
        StreamingEouModels models;
        models.streamingEncoder = MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile);
        models.decoder = MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile);
        models.joint = MLModel::load(folder / ModelNames::ParakeetEOU::jointFile);
        models.fused = MLModel::load(folder / StreamingEouAsrManager::fusedModelFile);
        models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
        found = sets.emplace(chunkSize, models).first;
    }
    // Working on a copy keeps the cached set whole; clearing or replacing a member here does not
    // reach the next caller.
    StreamingEouModels models = found->second;
    models.fused = nullptr; // reference mode unless a test asks for the fused model
    return models;
}

std::shared_ptr<MLModel> tapped(std::shared_ptr<const MLModel> inner, std::shared_ptr<ModelTap> tap) {
    // The closure holds both pointers, so the inner model and the tap live as long as the wrapper.
    // The state argument is ignored, and calls is a plain int, so concurrent predictions need
    // outside ordering.
    return MLModel::scripted(inner->modelDescription(),
                             [inner, tap](const MLFeatureProvider& input, MLState*) -> std::shared_ptr<MLFeatureProvider> {
                                 // Counting precedes the hook, so a failed call uses up its
                                 // number: a hook that throws on call 3 lets the retry through as
                                 // call 4.
                                 const int call = ++tap->calls;
                                 if (tap->before) tap->before(call, input);
                                 const auto output = inner->prediction(input);
                                 // The outputs are copied into a map that the hook may edit; a
                                 // name erased there is missing from the provider returned.
                                 std::map<std::string, MLFeatureValue> values;
                                 for (const auto& name : output->featureNames()) values.emplace(name, *output->featureValue(name));
                                 if (tap->after) tap->after(call, values);
                                 return std::make_shared<MLDictionaryFeatureProvider>(values);
                             });
}

AudioPCMBuffer pcm(const float* samples, std::size_t count) {
    AudioPCMBuffer buffer(*AudioFormat::floatNonInterleaved(16000), count);
    buffer.setFrameLength(count);
    std::copy_n(samples, count, buffer.floatChannelData(0));
    return buffer;
}

void expectSameStream(const StreamResult& result, const StreamResult& reference, const std::string& label) {
    // These are non-fatal expectations, so one run reports all the fields that differ.
    EXPECT_EQ(result.timesMs, reference.timesMs) << label;
    EXPECT_EQ(result.rawPieces, reference.rawPieces) << label;
    EXPECT_EQ(result.eouTimesMs, reference.eouTimesMs) << label;
    EXPECT_EQ(result.partial, reference.partial) << label;
    EXPECT_EQ(result.timesSeenByCallback, reference.timesSeenByCallback) << label;
    EXPECT_EQ(result.eouCallbacks, reference.eouCallbacks) << label;
    EXPECT_EQ(result.finished, reference.finished) << label;
    EXPECT_EQ(result.processedChunks, reference.processedChunks) << label;
    EXPECT_EQ(result.totalSamples, reference.totalSamples) << label;
}

StreamResult stream(StreamingEouAsrManager& recognizer, const std::vector<float>& audio, const std::vector<std::size_t>& pieces,
                    bool retry) {
    StreamResult result;
    // Both callbacks write to the local result by reference, which is why they are replaced with
    // empty ones before returning.
    recognizer.setPartialCallback([&](const std::string& transcript) {
        result.partial = transcript;
        result.timesSeenByCallback = recognizer.getTokenTimestampsMs();
    });
    recognizer.setEouCallback([&](const std::string& transcript) { result.eouCallbacks.push_back(transcript); });
    // Only the decoding calls go through this wrapper. Appending stays outside, so a retry does
    // not add the same samples twice. A second throw reaches the caller.
    const auto attempt = [&](const std::function<void()>& call) {
        try {
            call();
        } catch (...) {
            if (!retry) throw;
            call();
        }
    };
    std::size_t at = 0;
    for (std::size_t k = 0; at < audio.size(); ++k) {
        // With pieces 1600 and 400 and 3000 samples, the sizes are 1600, 400 and then 1000, the
        // last cut to what remains. The sizes must not all be zero, or the loop would not advance.
        const std::size_t size = pieces.empty() ? audio.size() : std::min(pieces[k % pieces.size()], audio.size() - at);
        recognizer.appendAudio(pcm(audio.data() + at, size));
        at += size;
        attempt([&] { recognizer.processBufferedAudio(); });
    }
    // These lists are taken before finish(), so tokens it adds appear only in the callback fields;
    // the two counters are read after it.
    result.timesMs = recognizer.getTokenTimestampsMs();
    result.rawPieces = recognizer.getRawTokenStrings();
    result.eouTimesMs = recognizer.getEouTimestampsMs();
    attempt([&] { result.finished = recognizer.finish(); });
    result.processedChunks = recognizer.processedChunks();
    result.totalSamples = recognizer.totalSamplesProcessed();
    recognizer.setPartialCallback({});
    recognizer.setEouCallback({});
    return result;
}

} // namespace kelvane::eou_test
