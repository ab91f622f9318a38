#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/DiskBackedAudioSampleSource.h"

#include <string>
#include <utility>

namespace kelvane {

class AudioFile;

// Converts an audio file, block by block, into mono float samples at the rate an engine
// needs, written to a private temporary file that is then mapped. The recording is never
// held in memory whole.
//
// The temporary file, "kelvane-streaming-<UUID>.raw" in $TMPDIR (default /tmp), holds user
// audio: it is created exclusively with mode 0600 and removed again on every failure. On
// success the returned source owns it until its cleanup().
class AudioSourceFactory {
public:
    AudioSourceFactory() = default;

    const AppLogger& logger() const { return logger_; }

    // The source and the seconds the whole operation took. Throws AudioSourceError.
    std::pair<DiskBackedAudioSampleSource, double> makeDiskBackedSource(const std::string& path, int targetSampleRate) const;

    // Output frames converted per block of 16384 input frames: ceil(output rate x 16384 /
    // input rate), at least 1024.
    static std::size_t outputBlockFrames(double inputRate, double outputRate);

private:
    std::size_t streamConvert(AudioFile& file, double outputRate, int fd) const;

    const AppLogger logger_{"AudioSourceFactory"};
};

} // namespace kelvane
