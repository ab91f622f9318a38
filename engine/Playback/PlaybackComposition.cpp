#include "engine/Playback/PlaybackComposition.h"

#include "platform/io/RegularFile.h"
#include "platform/media/AudioFileType.h"
#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tolvek::engine {

namespace {

// The fixed text of a failure, then the file and the cause.
[[noreturn]] void fail(const std::string& kind, const std::string& text, const std::string& path, const std::string& cause) {
    throw PlaybackFailure(playbackError(std::nullopt, kind, text + ": " + path + ": " + cause, true));
}

// Every failure names the file and the cause after its fixed text: "Unplayable mic audio:
// /meetings/a/mic.flac: a named pipe, not a file".
PlaybackTrackSource measure(PlaybackTrack track, const std::string& path) {
    const std::string name(rawValue(track));
    const std::string missing = "Missing " + name + " audio", cannotRead = "Cannot read " + name + " audio",
                      cannotLoad = "Cannot load " + name + " audio", unplayable = "Unplayable " + name + " audio";
    struct stat info {};
    if (path.empty() || path.front() != '/') fail("missing", missing, path, "not an absolute path");
    if (::stat(path.c_str(), &info) != 0) fail("missing", missing, path, std::strerror(errno));
    if (::access(path.c_str(), R_OK) != 0) fail("permission", cannotRead, path, std::strerror(errno));

    // Opening tells a file we may not read (the access check can pass for root or be
    // outrun by a change of mode) from one that is not audio. It never waits: a named pipe
    // or a device in the file's place is no audio file. The one descriptor is then read.
    std::string reason;
    io::FileDescriptor file(io::openRegularFile(path, reason));
    if (!file) {
        if (errno == EACCES || errno == EPERM) fail("permission", cannotLoad, path, reason);
        fail("decode", unplayable, path, reason);
    }
    // A file of no bytes (a sync tool's stand-in for a file it has not fetched yet, a
    // recording that never started) holds no audio; it is not a file of some other kind.
    struct stat opened {};
    if (::fstat(file.get(), &opened) == 0 && opened.st_size == 0)
        fail("decode", "Empty " + name + " audio", path, "a file of 0 bytes");
    switch (media::audioFileType(file.get())) {
    case media::AudioFileType::flac: break;
    case media::AudioFileType::wav: fail("decode", unplayable, path, "a WAV file, and tracks play from FLAC files only");
    case media::AudioFileType::other: fail("decode", unplayable, path, media::notAudioFileText);
    }

    PlaybackTrackSource source;
    source.path = path;
    try {
        media::FlacReader reader(std::move(file), path);
        source.sampleRate = reader.info().sampleRate;
        source.channels = reader.info().channels;
        // A stream that holds bytes but not one block that decodes cannot be played; one
        // that ends after its header is empty.
        std::vector<std::int32_t> first(source.channels);
        if (reader.readInterleaved(first.data(), 1) == 0 && reader.damage()) {
            fail("decode", unplayable, path, "not one block decodes (" + reader.damage()->what + ")");
        }
        try {
            // The length that plays: what decodes, never what a header claims beyond it.
            source.frames = reader.decodableFrameCount();
        } catch (const media::MediaError& e) {
            fail("decode", cannotLoad, path, e.cause());
        }
    } catch (const media::MediaError& e) {
        fail("decode", unplayable, path, e.cause());
    }
    const double seconds = static_cast<double>(source.frames) / source.sampleRate;
    if (!std::isfinite(seconds) || !(seconds > 0)) fail("decode", "Empty " + name + " audio", path, "no audio frames");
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
