#pragma once

#include "engine/Capture/LockOrder.h"
#include "engine/Capture/PauseFlag.h"
#include "platform/media/FlacWriter.h"
#include "platform/media/PcmBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Which file a path names: inode and permission bits (mode & 07777).
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint16_t mode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Owns one track file, "<directory>/<name>.flac" (48 kHz, mono, 16 bit), fed with 48 kHz
// mono float buffers from the capture threads. Until it is released it keeps what it
// receives in memory; at release it drops the leading frames the start gate asks for and
// writes the rest, so both tracks begin at the same instant. Every frame offered is
// either written or counted as dropped. At close it checks that the file on disk holds
// audio and is still the file it created, and writes one "[track-writer] " line to
// standard error. All members are safe to call from any thread.
class TrackWriter {
public:
    using ReleaseAction = std::function<void()>; // may throw

    // Creates the file (never replacing an existing one). Throws media::MediaError.
    TrackWriter(const std::string& directory, const std::string& name, std::shared_ptr<PauseFlag> paused,
                ReleaseAction closeRelease = {});
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }

    // Captured audio: written (or held until release) unless the pause flag says not
    // writing, in which case its frames count as dropped. Throws media::MediaError when the
    // file refused a block (a full disk): the frames of the refused blocks count as
    // dropped, and writing goes on with the next buffer as soon as the disk takes it.
    void write(const media::PcmBuffer& buffer);
    // The same without looking at the pause flag (silence padding at the end).
    void writeIgnoringPause(const media::PcmBuffer& buffer);

    // Releases the writer once: leading silence asked for before release first, then the
    // held audio minus its first `dropping` frames; a drop larger than the held audio
    // carries over to the next writes. Later calls do nothing. Throws media::MediaError.
    void beginWriting(std::int64_t dropping);

    // Puts `frames` of silence in front of a track that has written nothing yet (at
    // release when not yet released). Returns the frames applied, 0 when not applicable.
    // Throws media::MediaError.
    std::int64_t writeLeadingSilence(std::int64_t frames);

    // Releases the writer when nobody did, finishes the file and checks it. Never throws:
    // what it finds is in closeFailure(), bytesOnDisk() and pathReplaced().
    void close();

    // Frames written: in the file, or waiting inside the encoder for their block. After
    // close(), exactly the frames the file decodes to.
    std::int64_t frames() const;
    std::int64_t dropped() const;
    bool released() const;
    // Meaningful once close() has returned.
    std::uint64_t bytesOnDisk() const;
    std::optional<std::string> closeFailure() const;
    bool pathReplaced() const;

private:
    void writeLocked(const float* samples, std::int64_t count);
    void writeSilenceLocked(std::int64_t frames);
    void countFileFramesLocked();
    std::uint64_t millisecondsSinceOpen() const;

    const std::string name_;
    const std::string path_;
    const std::shared_ptr<PauseFlag> paused_;
    const ReleaseAction closeRelease_;
    const std::uint64_t openedAt_; // monotonic nanoseconds

    mutable OrderedMutex lock_{LockRank::trackWriter};
    std::unique_ptr<media::FlacWriter> file_;
    std::int64_t frames_ = 0;
    std::int64_t dropped_ = 0;
    std::uint64_t fileFramesRefused_ = 0; // of the file's refused frames, those in dropped_
    bool released_ = false;
    bool closed_ = false;
    std::vector<float> pending_;
    std::int64_t residualDrop_ = 0;
    std::int64_t heldLeadingSilence_ = 0;
    std::uint64_t bytesOnDisk_ = 0;
    std::optional<std::string> closeFailure_;
    bool pathReplaced_ = false;
    std::optional<FileIdentity> openIdentity_;
    std::optional<std::uint64_t> firstBufferMs_;
    std::optional<std::uint64_t> releasedMs_;
    std::vector<std::int32_t> conversion_; // 16-bit samples on their way to the file, sized once
};

} // namespace tolvek::engine
