#pragma once

#include "engine/Process/ProcessProgress.h"
#include "engine/Protocol/ProcessingEvents.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/AsrModels.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::engine {

// Recognises one 16 kHz mono track with the offline recognizer and turns its token
// timings into checked, repaired words. Progress goes under "asr_<track>".
struct Transcriber {
    using TimingIssue = std::function<void(const std::string&)>;

    static constexpr std::size_t progressRelaySamples = 240000; // longer tracks relay the recognizer's progress
    static constexpr double maximumBackstep = 0.5;              // seconds a word may start or end before its predecessor
    static constexpr double maximumWordSeconds = 2.0;

    kelvane::AsrModels models;
    std::shared_ptr<ProcessProgress> progress;

    // `track` is "mic" or "system". Timing repairs are reported as non-fatal `error`
    // events; recognition failures are thrown unchanged, unusable timings as ProcessError.
    std::vector<protocol::Word> transcribe(const std::vector<float>& samples, const std::string& track) const;

    // Checks the token timings, builds words, repairs backward steps of up to 0.5 s
    // (reported) and cuts words longer than 2.0 s (reported); throws ProcessError
    // "ASR returned invalid word timings" or the non-monotonic text for larger steps.
    static std::vector<protocol::Word> words(const std::vector<kelvane::TokenTiming>& timings, const TimingIssue& onTimingIssue = {});
};

} // namespace tolvek::engine
