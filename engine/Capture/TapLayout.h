#pragma once

#include "platform/audio/AudioTypes.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvek::engine {

// Which buffers of the private aggregate device's input carry the tap, and in which
// format, decided before any audio flows. The tap's buffers are the trailing ones, after
// those of the main sub-device's own input streams; when the aggregate offers fewer
// buffers than expected, the tap is taken to hold the last of them.
struct TapLayout {
    int firstTapBuffer = 0;
    int tapBuffers = 0;
    audio::AudioStreamBasicDescription sourceFormat; // what the resampler reads

    class Failure : public std::runtime_error {
    public:
        enum class Kind { noTapBuffers, unusableRate, streamCountMismatch, interleavedTapSpansSeveralBuffers };
        static Failure noTapBuffers(int aggregateBuffers, int mainDeviceInputBuffers);
        static Failure unusableRate(double aggregate, double stream, double reported);
        static Failure streamCountMismatch(int streams, int buffers);
        static Failure interleavedTapSpansSeveralBuffers(int trailing);
        Kind kind;

    private:
        Failure(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
    };

    // `tapFormat`: the tap's own format; `aggregateBuffers`: buffers of the aggregate's
    // input configuration; `streamFormats`: its input streams' formats (may be empty);
    // `mainDeviceInputBuffers`: input buffers of the main sub-device; `aggregateRate`: its
    // nominal rate, 0 when unknown. Throws Failure when the report is inconsistent.
    static TapLayout plan(const audio::AudioStreamBasicDescription& tapFormat, int aggregateBuffers,
                          const std::vector<audio::AudioStreamBasicDescription>& streamFormats, int mainDeviceInputBuffers,
                          double aggregateRate);
};

} // namespace tolvek::engine
