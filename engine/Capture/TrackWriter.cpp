/*
 * Turns float audio buffers into a 16-bit FLAC file while counting the frames written and dropped.
 * Buffers pass from write through the pause check to writeIgnoringPause, which holds them in
 * memory until beginWriting releases the writer and afterwards hands them to writeLocked for
 * conversion and writing. One mutex guards the changing state, and the methods whose names end in
 * Locked expect the caller to hold it. close releases if needed, finishes the file, settles the
 * counts and compares the file at the path with the one that was opened.
 */
#include "engine/Capture/TrackWriter.h"

#include "platform/media/MediaError.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <utility>

namespace tolvek::engine {

namespace {

constexpr std::int64_t silenceChunkFrames = 48000;
constexpr std::size_t conversionFrames = 16384;

std::uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One second of silence, shared by every writer; all silence is written from it.
const float* silenceChunk() {
    static const std::vector<float> chunk(silenceChunkFrames, 0.0f);
    return chunk.data();
}

std::optional<FileIdentity> identityOf(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint16_t>(st.st_mode & 07777)};
}

std::string identityText(const std::optional<FileIdentity>& identity) {
    if (!identity) return "none";
    std::ostringstream out;
    out << identity->inode << '/' << std::oct << identity->mode;
    return out.str();
}

std::string optionalText(const std::optional<std::uint64_t>& value) { return value ? std::to_string(*value) : "none"; }

// Full scale is ±32767; values beyond it are clamped and a sample that is not a number
// becomes silence rather than a full-scale click.
std::int32_t toSample(float x) {
    if (x > 1.0f) return 32767;
    if (x <= -1.0f) return -32767;
    // Both comparisons above are false for NaN, and only NaN differs from itself; without this
    // test the cast below would be undefined.
    if (x != x) return 0;
    // The cast truncates toward zero: 0.5 gives 16383.5 and is stored as 16383.
    return static_cast<std::int32_t>(x * 32767.0f);
}

} // namespace

TrackWriter::TrackWriter(const std::string& directory, const std::string& name, std::shared_ptr<PauseFlag> paused,
                         ReleaseAction closeRelease)
    : name_(name), path_((std::filesystem::path(directory) / (name + ".flac")).string()), paused_(std::move(paused)),
      closeRelease_(std::move(closeRelease)), openedAt_(monotonicNanoseconds()) {
    file_ = std::make_unique<media::FlacWriter>(path_, media::FlacWriterFormat{48000, 1, 16, 5});
    conversion_.resize(conversionFrames);
    struct stat st {};
    // The identity is taken only after the writer has created the file. If stat fails it stays
    // none, and close then cannot report a replacement.
    if (::stat(path_.c_str(), &st) == 0) openIdentity_ = identityOf(st);
}

TrackWriter::~TrackWriter() = default;

std::uint64_t TrackWriter::millisecondsSinceOpen() const { return (monotonicNanoseconds() - openedAt_) / 1000000; }

void TrackWriter::write(const media::PcmBuffer& buffer) {
    if (paused_->writing()) {
        writeIgnoringPause(buffer);
        return;
    }
    if (buffer.frameLength() == 0) return;
    std::lock_guard guard(lock_);
    dropped_ += static_cast<std::int64_t>(buffer.frameLength());
}

void TrackWriter::writeIgnoringPause(const media::PcmBuffer& buffer) {
    const auto n = static_cast<std::int64_t>(buffer.frameLength());
    if (n == 0) return;
    std::lock_guard guard(lock_);
    if (!firstBufferMs_) firstBufferMs_ = millisecondsSinceOpen();
    const float* samples = buffer.channel(0);
    if (!samples || !file_) {
        // No sample data, or a file already closed: the frames still count, as dropped.
        dropped_ += n;
    } else if (released_) {
        writeLocked(samples, n);
    } else {
        pending_.insert(pending_.end(), samples, samples + n);
    }
}

void TrackWriter::writeLocked(const float* samples, std::int64_t count) {
    // A drop larger than the audio held at release is paid off here: with 300 frames left and 512
    // arriving, 300 are dropped and 212 are written from sample 300 on.
    if (residualDrop_ > 0) {
        const std::int64_t k = std::min(count, residualDrop_);
        residualDrop_ -= k;
        dropped_ += k;
        samples += k;
        count -= k;
    }
    if (count < 1) return;
    if (!file_) {
        dropped_ += count;
        return;
    }
    // A refused piece does not stop the rest: the file takes bytes again as soon as the
    // disk has room, and only what it refused is lost.
    std::exception_ptr refused;
    while (count > 0) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), conversion_.size());
        for (std::size_t i = 0; i < n; ++i) conversion_[i] = toSample(samples[i]);
        try {
            file_->write(conversion_.data(), n);
        } catch (const media::MediaError&) {
            if (!refused) refused = std::current_exception();
        }
        samples += n;
        count -= static_cast<std::int64_t>(n);
    }
    countFileFramesLocked();
    if (refused) std::rethrow_exception(refused);
}

// The file knows which frames reached the disk: those in blocks it kept, plus those still
// waiting for their block, are written; those in blocks it refused are dropped.
void TrackWriter::countFileFramesLocked() {
    // frames_ is replaced by the file's own total, while dropped_ also holds frames that never
    // reached the file and so takes only the growth: a refused total going from 4096 to 8192 adds
    // 4096.
    frames_ = static_cast<std::int64_t>(file_->framesOnDisk() + file_->framesHeld());
    const std::uint64_t refused = file_->framesRefused();
    dropped_ += static_cast<std::int64_t>(refused - fileFramesRefused_);
    fileFramesRefused_ = refused;
}

void TrackWriter::writeSilenceLocked(std::int64_t frames) {
    while (frames > 0) {
        const std::int64_t piece = std::min(frames, silenceChunkFrames);
        writeLocked(silenceChunk(), piece);
        frames -= piece;
    }
}

void TrackWriter::beginWriting(std::int64_t dropping) {
    std::lock_guard guard(lock_);
    if (released_) return;
    released_ = true;
    releasedMs_ = millisecondsSinceOpen();
    std::vector<float> pending;
    pending.swap(pending_);
    // The silence goes out while residualDrop_ is still 0, since the drop applies to captured
    // audio; setting the drop first would let writeLocked take it from the silence instead.
    const std::int64_t silence = std::exchange(heldLeadingSilence_, 0);
    if (silence >= 1) {
        try {
            writeSilenceLocked(silence);
        } catch (const media::MediaError&) {
            // The held audio has already left pending_ and will not be written, so it is counted
            // here before the error goes on.
            dropped_ += static_cast<std::int64_t>(pending.size());
            throw;
        }
    }
    const std::int64_t drop = std::max<std::int64_t>(dropping, 0);
    const auto held = static_cast<std::int64_t>(pending.size());
    // With 1000 frames held, a drop of 300 leaves 700 to write from index 300; a drop of 1500
    // takes all 1000 and leaves 500 in residualDrop_ for later writes.
    const std::int64_t k = std::min(held, drop);
    residualDrop_ = drop - k;
    dropped_ += k;
    if (held > drop) writeLocked(pending.data() + drop, held - drop);
}

std::int64_t TrackWriter::writeLeadingSilence(std::int64_t frames) {
    std::lock_guard guard(lock_);
    // Silence can only lead if nothing precedes it: it is refused once frames are written or held,
    // when silence is already waiting, or after the file is closed.
    if (frames < 1 || frames_ != 0 || !pending_.empty() || heldLeadingSilence_ != 0 || !file_) return 0;
    if (released_) {
        writeSilenceLocked(frames);
    } else {
        heldLeadingSilence_ = frames;
    }
    return frames;
}

void TrackWriter::close() {
    bool wasReleased;
    {
        // closed_ is set under the lock so that only one caller gets past this point. The lock is
        // then let go, because beginWriting takes it itself.
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        wasReleased = released_;
    }
    std::optional<std::string> failure;
    if (!wasReleased) {
        try {
            if (closeRelease_) {
                closeRelease_();
            } else {
                beginWriting(0);
            }
        } catch (const std::exception& error) {
            // The error is kept as text and closing goes on, so the file is still finished. A
            // later failure replaces an earlier one, so closeFailure returns the last one found.
            failure = std::string("track finalization failed: ") + error.what();
        }
    }

    const std::uint64_t closeBegin = monotonicNanoseconds();
    std::int64_t frames;
    std::optional<std::uint64_t> firstBufferMs;
    std::optional<std::uint64_t> releasedMs;
    {
        std::lock_guard guard(lock_);
        if (file_) {
            try {
                file_->finish();
            } catch (const media::MediaError& error) {
                failure = std::string("track finalization failed: ") + error.what();
            }
            // Finishing can still change what the file kept or refused, so the counts are read
            // again after it, failed or not, and before the file object goes away. From then on
            // the null file_ sends late buffers to the dropped count.
            countFileFramesLocked();
            file_.reset();
        }
        frames = frames_;
        firstBufferMs = firstBufferMs_;
        releasedMs = releasedMs_;
    }
    const std::uint64_t closeEnd = monotonicNanoseconds();

    std::uint64_t bytes = 0;
    std::optional<FileIdentity> closeIdentity;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        failure = "could not stat " + name_ + ".flac: " + std::strerror(errno);
    } else {
        bytes = static_cast<std::uint64_t>(st.st_size);
        closeIdentity = identityOf(st);
        if (frames >= 1 && bytes == 0) {
            failure = name_ + " track wrote " + std::to_string(frames) + " frames but the file is 0 bytes";
        }
    }
    // Audio written into a file that was deleted or swapped out is not in the file at the
    // path, whatever its size says.
    const bool replaced = openIdentity_ && closeIdentity != openIdentity_;
    if (replaced) failure = name_ + " track file was replaced during the recording";

    {
        std::lock_guard guard(lock_);
        bytesOnDisk_ = bytes;
        closeFailure_ = failure;
        pathReplaced_ = replaced;
    }

    const std::uint64_t now = monotonicNanoseconds();
    // open_ms, close_begin_ms and close_end_ms count back from now, while first_buffer_ms and
    // released_ms count forward from opening: a close that began 40 ms ago prints 40.
    std::string line = "[track-writer] track=" + name_ + " open_ms=" + std::to_string((now - openedAt_) / 1000000) +
                       " frames=" + std::to_string(frames) + " close_begin_ms=" + std::to_string((now - closeBegin) / 1000000) +
                       " close_end_ms=" + std::to_string((now - closeEnd) / 1000000) + " size=" + std::to_string(bytes) +
                       " first_buffer_ms=" + optionalText(firstBufferMs) + " released_ms=" + optionalText(releasedMs) +
                       " open_inode_mode=" + identityText(openIdentity_) + " close_inode_mode=" + identityText(closeIdentity) +
                       " path_replaced=" + (replaced ? "1" : "0") + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::int64_t TrackWriter::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

std::int64_t TrackWriter::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

bool TrackWriter::released() const {
    std::lock_guard guard(lock_);
    return released_;
}

std::uint64_t TrackWriter::bytesOnDisk() const {
    std::lock_guard guard(lock_);
    return bytesOnDisk_;
}

std::optional<std::string> TrackWriter::closeFailure() const {
    std::lock_guard guard(lock_);
    return closeFailure_;
}

bool TrackWriter::pathReplaced() const {
    std::lock_guard guard(lock_);
    return pathReplaced_;
}

} // namespace tolvek::engine
