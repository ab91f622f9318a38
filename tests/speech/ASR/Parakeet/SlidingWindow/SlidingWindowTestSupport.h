#pragma once

// Oracle model sets, taps and audio helpers for the sliding-window recognizer tests.
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioPCMBuffer.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelvane::slidingtest {

// The v3 oracle set, written and loaded once per process.
AsrModels oracleModels();

// What the preprocessor saw of one window: the model input and its declared length.
struct WindowInput {
    std::vector<float> signal; // 240000 samples
    int length = 0;            // "audio_length"
};
// Called with every window before it is decoded; it may throw to fail the window.
using PreprocessorTap = std::function<void(const WindowInput&)>;
// The same set with a preprocessor that calls `tap` first.
AsrModels tapped(AsrModels models, PreprocessorTap tap);

// The oracle's joint never emits the token its prediction network was last fed, so a word
// said twice in a row needs help: in the set this returns, a block at the negated level of
// `id` (with `bin`, at least 1 so the decoder moves on) is that token emitted whatever came
// before it.
AsrModels repeatingOnce(AsrModels models, int id, int bin);
// The same for several words of one duration.
AsrModels repeatingOnce(AsrModels models, std::vector<int> ids, int bin);

// The marker level that makes a tapped window fail (see failOnMarker).
inline constexpr float failureMarker = 0.875f;
// A tap that fails every window holding the marker level.
PreprocessorTap failOnMarker();

// 16 kHz mono float buffers of `frames` samples (the last one shorter).
std::vector<AudioPCMBuffer> buffersOf(const std::vector<float>& samples, std::size_t frames = 16000);
// Queues all of `samples` on a started recognizer.
void streamAll(SlidingWindowAsrManager& recognizer, const std::vector<float>& samples);
// Every update of an ended stream.
std::vector<SlidingWindowTranscriptionUpdate> drain(SlidingWindowUpdateStream& stream);

struct Run {
    std::string text; // what finish() returned
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    std::int64_t failedWindows = 0;
};
// Streams the audio through a fresh recognizer, finishes it and reads all its updates.
Run transcribe(const std::vector<float>& audio, SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig(),
               const AsrModels& models = oracleModels());

// The words the oracle vocabulary spells for a script's tokens, as the recognizer joins them.
std::string scriptText(const std::vector<oracle::Item>& script);
// The script's tokens and texts, one item per token.
std::vector<oracle::Item> tokensOf(const std::vector<oracle::Item>& script);

// Messages of some logger categories, in the order they were written, while it lives.
class LogLines {
public:
    explicit LogLines(std::set<std::string> categories);
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    struct Line {
        AppLogger::Level level;
        std::string category;
        std::string text;
    };
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    // Lines whose text starts with `prefix`.
    std::vector<std::string> startingWith(const std::string& prefix) const;

private:
    std::set<std::string> categories_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace kelvane::slidingtest
