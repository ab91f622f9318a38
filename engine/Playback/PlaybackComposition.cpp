#include "engine/Playback/PlaybackComposition.h"

#include "platform/io/RegularFile.h"
#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

namespace tolvek::engine {

namespace {

[[noreturn]] void fail(const std::string& kind, const std::string& message) {
    throw PlaybackFailure(playbackError(std::nullopt, kind, message, true));
}

PlaybackTrackSource measure(PlaybackTrack track, const std::string& path) {
    const std::string name(rawValue(track));
    struct stat info {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0) fail("missing", "Missing " + name + " audio");
    if (::access(path.c_str(), R_OK) != 0) fail("permission", "Cannot read " + name + " audio");

    // Opening tells a file we may not read (the access check can pass for root or be
    // outrun by a change of mode) from one that is not audio. It never waits: a named pipe
    // or a device in the file's place is no audio file.
    std::string reason;
    int fd = io::openRegularFile(path, reason);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) fail("permission", "Cannot load " + name + " audio: " + reason);
        fail("decode", "Unplayable " + name + " audio");
    }
    ::close(fd);

    PlaybackTrackSource source;
    source.path = path;
    try {
        media::FlacReader reader(path);
        source.sampleRate = reader.info().sampleRate;
        source.channels = reader.info().channels;
        if (source.sampleRate == 0 || source.channels == 0) fail("decode", "Unplayable " + name + " audio");
        // A stream that holds bytes but not one block that decodes cannot be played; one
        // that ends after its header is empty.
        std::vector<std::int32_t> first(source.channels);
        if (reader.readInterleaved(first.data(), 1) == 0 && reader.damage()) fail("decode", "Unplayable " + name + " audio");
        try {
            source.frames = reader.frameCount();
        } catch (const media::MediaError& e) {
            fail("decode", "Cannot load " + name + " audio: " + e.what());
        }
    } catch (const media::MediaError&) {
        fail("decode", "Unplayable " + name + " audio");
    }
    const double seconds = static_cast<double>(source.frames) / source.sampleRate;
    if (!std::isfinite(seconds) || !(seconds > 0)) fail("decode", "Empty " + name + " audio");
    return source;
}

} // namespace

PlaybackComposition PlaybackComposition::load(const std::string& micPath, const std::string& systemPath) {
    PlaybackComposition composition;
    double shortest = std::numeric_limits<double>::infinity();
    for (PlaybackTrack track : playbackTracks) {
        auto& source = composition.tracks[index(track)];
        source = measure(track, track == PlaybackTrack::mic ? micPath : systemPath);
        shortest = std::min(shortest, static_cast<double>(source.frames) / source.sampleRate);
    }
    composition.durationFrames = timelineFrame(shortest);
    composition.duration = timelineSeconds(composition.durationFrames);
    return composition;
}

} // namespace tolvek::engine
