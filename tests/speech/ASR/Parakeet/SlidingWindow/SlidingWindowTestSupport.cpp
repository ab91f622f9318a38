/*
 * Shared helpers that run the sliding-window recognizer over scripted audio and make its results
 * observable. Model sets are loaded once and handed out as copies, in which a test can swap the
 * preprocessor or the joint for a wrapper that watches, fails or changes the answer and otherwise
 * calls the model it replaced. Audio is cut into buffers, streamed and finished, and the text and
 * updates are collected into one result. Log capture works through a process-wide observer that
 * lives as long as the capturing object.
 */
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "tests/speech/ASR/Parakeet/support/OfflineScope.h"
#include "tests/support/Subprocess.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kelvane::slidingtest {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;

AsrModels oracleModels() {
    // The lock lets concurrent first callers build the set only once. The folder is static so the
    // files stay for the whole run, and models is declared after it so that it is destroyed first.
    static std::mutex mutex;
    static std::unique_ptr<tolvek::testing::TempDir> dir;
    static std::optional<AsrModels> models;
    std::lock_guard lock(mutex);
    // If loading throws, models stays empty and the next call starts again with a new folder.
    if (!models) {
        dir = std::make_unique<tolvek::testing::TempDir>();
        const fs::path folder = fs::path(dir->path()) / AsrModelVersionInfo::repo(AsrModelVersion::v3).folderName();
        oracle::writeModelSet(folder);
        testing::OfflineScope offline(true);
        models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    }
    return *models;
}

AsrModels tapped(AsrModels models, PreprocessorTap tap) {
    // The original is kept before the member is replaced, since the wrapper still needs it to
    // produce the features.
    const std::shared_ptr<const MLModel> inner = models.preprocessor;
    models.preprocessor =
        MLModel::scripted(inner->modelDescription(),
                          [inner, tap](const MLFeatureProvider& input, tolvek::ml::MLState*) -> std::shared_ptr<MLFeatureProvider> {
                              WindowInput window;
                              window.signal = input.featureValue("audio_signal")->multiArrayValue()->toFloats();
                              window.length = input.featureValue("audio_length")->multiArrayValue()->toInt32s().at(0);
                              // Called before the real prediction, so a tap that throws makes the
                              // whole prediction fail without running the inner model.
                              tap(window);
                              const auto output = inner->prediction(input);
                              std::map<std::string, MLFeatureValue> values;
                              for (const auto& name : output->featureNames()) values.emplace(name, *output->featureValue(name));
                              return std::make_shared<MLDictionaryFeatureProvider>(values);
                          });
    return models;
}

AsrModels repeatingOnce(AsrModels models, int id, int bin) { return repeatingOnce(std::move(models), std::vector<int>{id}, bin); }

namespace {

// The joint of repeatingOnce: a marker block is its word whatever was fed; anything else goes
// to the set's own joint, but for silence, blank whatever was fed, whose answer is kept once
// so that the joint program does not run for every silent frame.
class RepeatingJoint {
public:
    // Runs the inner joint once, on one array per declared input, and keeps the answer for silent
    // frames. Every input must declare a multi-array shape, because the constraint is dereferenced
    // unchecked.
    RepeatingJoint(std::shared_ptr<const MLModel> inner, std::vector<int> ids, int bin)
        : inner_(std::move(inner)), ids_(std::move(ids)), bin_(bin) {
        std::map<std::string, tolvek::ml::MLMultiArray> zeros;
        for (const auto& [name, feature] : inner_->modelDescription().inputDescriptionsByName)
            zeros.emplace(name,
                          tolvek::ml::MLMultiArray(feature.multiArrayConstraint->shape, tolvek::ml::MLMultiArrayDataType::float32));
        silence_ = inner_->prediction(MLDictionaryFeatureProvider::of(zeros));
    }

    std::shared_ptr<MLFeatureProvider> operator()(const MLFeatureProvider& input, tolvek::ml::MLState*) const {
        const tolvek::ml::MLMultiArray step = *input.featureValue("encoder_step")->multiArrayValue();
        if (step[0] == 0) return silence_;
        // Marker blocks carry the negated level of their word, so the sign is turned back here.
        // The code is id * durationBins + bin: if there were 5 bins, 1252 would split into id 250
        // and bin 2.
        const double code = -step[0] * oracle::codeScale;
        const long rounded = std::lround(code);
        const int id = static_cast<int>(rounded / oracle::durationBins);
        // Only a value close to a whole number, with the expected bin and a listed id, counts as a
        // marker. An ordinary positive level gives a negative code, whose remainder is never above
        // zero, so for a bin of 1 or more it goes to the inner joint.
        if (std::abs(code - static_cast<double>(rounded)) > 0.25 || rounded % oracle::durationBins != bin_ ||
            std::find(ids_.begin(), ids_.end(), id) == ids_.end())
            return inner_->prediction(input);
        auto encoder = step.toFloats();
        auto decoder = input.featureValue("decoder_step")->multiArrayValue()->toFloats();
        // The inner joint is given the word's ordinary positive level, so it answers as it would
        // for the word itself.
        encoder[0] = oracle::tokenLevel(id, bin_);
        decoder[0] = 0.0f; // as if another token had been fed
        // Builds a new array in the shape of the named input, leaving the caller's input
        // untouched; the values must match that shape in number.
        const auto array = [&](const char* name, const std::vector<float>& values) {
            tolvek::ml::MLMultiArray copy(input.featureValue(name)->multiArrayValue()->shape(),
                                          tolvek::ml::MLMultiArrayDataType::float32);
            copy.assignFloats(values.data());
            return MLFeatureValue(copy);
        };
        return inner_->prediction(MLDictionaryFeatureProvider(
            {{"encoder_step", array("encoder_step", encoder)}, {"decoder_step", array("decoder_step", decoder)}}));
    }

private:
    std::shared_ptr<const MLModel> inner_;
    std::vector<int> ids_;
    int bin_;
    // Set in the constructor and afterwards only handed out, so all silent frames share one
    // answer.
    std::shared_ptr<MLFeatureProvider> silence_;
};

} // namespace

AsrModels repeatingOnce(AsrModels models, std::vector<int> ids, int bin) {
    // Both uses of the old joint are evaluated before the assignment, so the wrapper holds the
    // original and not itself.
    models.joint = MLModel::scripted(models.joint->modelDescription(), RepeatingJoint(models.joint, std::move(ids), bin));
    return models;
}

PreprocessorTap failOnMarker() {
    return [](const WindowInput& window) {
        // Searches the whole window, context included, so a marker lying where two windows overlap
        // makes both fail.
        if (std::find(window.signal.begin(), window.signal.end(), failureMarker) != window.signal.end())
            throw ASRError::processingFailed("injected preprocessor failure");
    };
}

std::vector<AudioPCMBuffer> buffersOf(const std::vector<float>& samples, std::size_t frames) {
    std::vector<AudioPCMBuffer> buffers;
    // The last buffer takes what is left: 40000 samples at 16000 frames give 16000, 16000 and
    // 8000. Empty input gives no buffers, and frames must not be 0 or the loop would not advance.
    for (std::size_t start = 0; start < samples.size(); start += frames) {
        const std::size_t count = std::min(frames, samples.size() - start);
        AudioPCMBuffer buffer(*AudioFormat::floatNonInterleaved(16000), count);
        buffer.setFrameLength(count);
        std::copy_n(samples.data() + start, count, buffer.floatChannelData(0));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void streamAll(SlidingWindowAsrManager& recognizer, const std::vector<float>& samples) {
    for (auto& buffer : buffersOf(samples)) recognizer.streamAudio(std::move(buffer));
}

// Returns only once next() reports the end, so the stream has to be ended first.
std::vector<SlidingWindowTranscriptionUpdate> drain(SlidingWindowUpdateStream& stream) {
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    while (auto update = stream.next()) updates.push_back(std::move(*update));
    return updates;
}

Run transcribe(const std::vector<float>& audio, SlidingWindowAsrConfig config, const AsrModels& models) {
    const auto recognizer = SlidingWindowAsrManager::create(std::move(config));
    recognizer->loadModels(models);
    // The update stream is taken before streaming starts, so it is in place for the first window.
    const auto updates = recognizer->transcriptionUpdates();
    recognizer->startStreaming(AudioSource::microphone);
    streamAll(*recognizer, audio);
    Run run;
    run.text = recognizer->finish();
    run.failedWindows = recognizer->failedWindowCount();
    // Cancelling ends the update stream, without which drain would keep waiting. It comes after
    // finish, so the final text and failure count are already taken.
    recognizer->cancel();
    run.updates = drain(*updates);
    return run;
}

std::vector<oracle::Item> tokensOf(const std::vector<oracle::Item>& script) {
    std::vector<oracle::Item> tokens;
    // Items with id 0 produce no token and are left out of the expected text.
    std::copy_if(script.begin(), script.end(), std::back_inserter(tokens), [](const oracle::Item& item) { return item.id != 0; });
    return tokens;
}

std::string scriptText(const std::vector<oracle::Item>& script) {
    static const TokenVocabulary vocabulary = oracle::vocabulary(AsrModelVersion::v3);
    std::vector<int> ids;
    for (const auto& item : tokensOf(script)) ids.push_back(item.id);
    return TokenProcessing::convertTokensToText(vocabulary, ids);
}

LogLines::LogLines(std::set<std::string> categories) : categories_(std::move(categories)) {
    // The observer captures this, so the object must stay in place while it is installed. Messages
    // may come from several threads, hence the lock around the list.
    AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
        if (!categories_.contains(category)) return;
        std::lock_guard lock(mutex_);
        lines_.push_back({level, category, std::string(message)});
    });
}

// Clears the observer and does not put back one installed earlier, so two captures should not
// overlap.
LogLines::~LogLines() { AppLogger::setMessageObserver({}); }

std::vector<LogLines::Line> LogLines::lines() const {
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogLines::texts() const {
    std::vector<std::string> texts;
    for (const auto& line : lines()) texts.push_back(line.text);
    return texts;
}

std::vector<std::string> LogLines::startingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines())
        if (line.text.starts_with(prefix)) found.push_back(line.text);
    return found;
}

} // namespace kelvane::slidingtest
