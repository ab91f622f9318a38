/*
 * Turns one track's samples into words that are ordered in time and at most 2.0 s long.
 * transcribe() runs the recognizer, relays its progress from a pool thread for longer tracks, then
 * passes the token timings to words(). There the timings are checked before and after tokens are
 * joined into words, small backward steps are lifted, and clampDurations() shortens long words
 * last. Repairs are reported through a callback that transcribe() turns into error events naming
 * the track, while timings beyond repair end in a ProcessError.
 */
#include "engine/Process/Transcriber.h"

#include "engine/Process/ProcessError.h"
#include "engine/Protocol/ErrorEvent.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/text/FloatText.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

#include <cmath>
#include <future>
#include <optional>

namespace tolvek::engine {

namespace {

using protocol::Word;
using text::swiftText;

const char* const invalidTimings = "ASR returned invalid word timings";

// The defaults, but a meeting's tracks are always decoded from memory, never disk-backed.
kelvane::ASRConfig recognizerConfig() {
    // Each chunk recognizer holds a window's front-end activations (a few hundred MB at the
    // real model's size); two at a time keep an hour's process within 1.3 GB. The two
    // share the cores, half each.
    kelvane::ASRConfig config({.parallelChunkConcurrency = 2, .streamingEnabled = false});
    config.validate();
    return config;
}

// Fillers are only excused from the timing check in words(): the whole list, fillers included,
// still goes to buildWordTimings, whose result is checked again.
bool isFiller(const std::string& token) { return token.empty() || token == "<blank>" || token == "<pad>"; }

std::vector<Word> clampDurations(std::vector<Word> words, const Transcriber::TimingIssue& onTimingIssue) {
    int count = 0;
    double longest = 0, longestStart = 0;
    for (auto& word : words) {
        const double duration = word.e - word.s;
        if (!(duration > Transcriber::maximumWordSeconds)) continue;
        ++count;
        if (duration > longest) {
            longest = duration;
            longestStart = word.s;
        }
        word.e = word.s + Transcriber::maximumWordSeconds;
    }
    if (count > 0 && onTimingIssue) {
        onTimingIssue("ASR returned implausible word durations: " + std::to_string(count) + " words over " +
                      swiftText(Transcriber::maximumWordSeconds) + " s, longest " + swiftText(longest) + " s at " +
                      swiftText(longestStart) + " s; clamped");
    }
    return words;
}

} // namespace

std::vector<Word> Transcriber::words(const std::vector<kelvane::TokenTiming>& timings, const TimingIssue& onTimingIssue) {
    for (const auto& timing : timings) {
        if (isFiller(timing.token)) continue;
        // Finiteness needs its own test because comparisons with NaN are false and would let it
        // through.
        if (!std::isfinite(timing.startTime) || !std::isfinite(timing.endTime) || timing.startTime < 0 ||
            timing.startTime > timing.endTime) {
            throw ProcessError::invalid(invalidTimings);
        }
    }
    std::vector<Word> words;
    for (const auto& timing : kelvane::buildWordTimings(timings)) words.push_back({timing.word, timing.startTime, timing.endTime});
    for (const auto& word : words) {
        if (!(word.s <= word.e)) throw ProcessError::invalid(invalidTimings);
    }

    std::optional<std::size_t> firstViolation;
    int violations = 0;
    double worstBackstep = 0;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const Word& previous = words[i];
        const Word& next = words[i + 1];
        if (!(next.s < previous.s) && !(next.e < previous.e)) continue;
        if (!firstViolation) firstViolation = i;
        ++violations;
        worstBackstep = std::max(worstBackstep, std::max(previous.s - next.s, previous.e - next.e));
    }
    if (firstViolation) {
        const Word& previous = words[*firstViolation];
        const Word& next = words[*firstViolation + 1];
        const std::string message = "ASR returned non-monotonic word timings: pair index " + std::to_string(*firstViolation) +
                                    ", previous start " + swiftText(previous.s) + ", end " + swiftText(previous.e) + ", next start " +
                                    swiftText(next.s) + ", end " + swiftText(next.e) + ", total violations " +
                                    std::to_string(violations);
        // The worst step over all pairs decides, while the message quotes the first pair with its
        // unrepaired times. A step of exactly 0.5 s is still repaired.
        if (worstBackstep > maximumBackstep) throw ProcessError::invalid(message);
        if (onTimingIssue) onTimingIssue(message + "; clamped adjacent timing jitter");
        // Goes forward so that a lifted value carries on: starts 1.0, 0.8, 0.9 become 1.0, 1.0,
        // 1.0, though only the first pair was a violation. Each start stays at or before its end,
        // since both take the larger value of ordered pairs.
        for (std::size_t i = 1; i < words.size(); ++i) {
            words[i].s = std::max(words[i].s, words[i - 1].s);
            words[i].e = std::max(words[i].e, words[i - 1].e);
        }
    }
    return clampDurations(std::move(words), onTimingIssue);
}

std::vector<Word> Transcriber::transcribe(const std::vector<float>& samples, const std::string& track) const {
    const std::string stage = "asr_" + track;
    progress->emit(stage);
    const auto manager = kelvane::AsrManager::create(recognizerConfig(), std::nullopt);
    manager->loadModels(models);

    std::shared_ptr<kelvane::ProgressStream> stream;
    std::future<void> relay;
    // Only tracks over 240000 samples, 15 s at 16 kHz, get a relay; for others `relay` stays
    // invalid, hence the valid() checks below.
    if (samples.size() > progressRelaySamples) {
        stream = manager->transcriptionProgressStream();
        relay = dispatch::WorkerPool::shared().submit([stream, progress = progress, stage] {
            try {
                while (auto fraction = stream->next()) progress->emit(stage, *fraction);
            } catch (...) {
                // An error ending the stream is the recognizer's, reported by transcribe.
            }
        });
    }
    kelvane::ASRResult result;
    try {
        kelvane::TdtDecoderState state(2);
        result = manager->transcribe(samples, state);
    } catch (...) {
        // A failure before recognition started leaves the session open: end it, so the
        // relay stops.
        if (stream) stream->finish(std::current_exception());
        if (relay.valid()) relay.wait();
        throw;
    }
    // Waiting first makes 1.0 the last progress of this stage, after the relayed fractions.
    if (relay.valid()) relay.wait();
    progress->emit(stage, 1.0);

    if (result.tokenTimings) {
        const auto report = [this, &track](const std::string& issue) {
            progress->emitter().emit(protocol::ErrorEvent(issue + " for " + track, false));
        };
        // words() knows no track, so its messages get the track's name here.
        try {
            return words(*result.tokenTimings, report);
        } catch (const std::exception& error) {
            throw ProcessError::invalid(std::string(error.what()) + " for " + track);
        }
    }
    // No timings and no text means nothing was recognised, which is a valid empty result.
    if (result.text.empty()) return {};
    throw ProcessError::invalid("ASR returned text without word timings for " + track);
}

} // namespace tolvek::engine
