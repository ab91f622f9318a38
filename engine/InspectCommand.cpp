#include "engine/InspectCommand.h"

#include "engine/Commands.h"
#include "engine/Protocol/EventEmitter.h"
#include "platform/io/RegularFile.h"
#include "platform/media/AudioFileType.h"
#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/WavFile.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tolvek::engine {

namespace Inspect {

namespace {

// A read buffer larger than this many samples is refused rather than allocated: only a
// damaged header can ask for it.
constexpr std::size_t kMaxBufferSamples = std::size_t{1} << 26;

constexpr double kFloorDbfs = -160.0;

// One decoder over either format, with the stored format's facts.
struct Source {
    double sampleRate = 0;
    unsigned channels = 0;
    unsigned bitDepth = 0;
    // The length the file's header declares; 0 when it does not tell (a writer that never
    // finished its header), and the file is then as long as what decodes.
    std::uint64_t declaredFrames = 0;
    std::function<std::size_t(media::PcmBuffer&)> read;
    // Where the stream did not decode, of what was read so far.
    std::function<std::optional<media::AudioDamage>()> damage = [] { return std::nullopt; };
    std::shared_ptr<void> decoder;
};

unsigned wavBits(media::WavSampleFormat format) {
    switch (format) {
    case media::WavSampleFormat::uint8: return 8;
    case media::WavSampleFormat::int16: return 16;
    case media::WavSampleFormat::int24: return 24;
    case media::WavSampleFormat::int32:
    case media::WavSampleFormat::float32: return 32;
    case media::WavSampleFormat::float64: return 64;
    }
    return 0;
}

// Chooses the decoder by the file's first bytes, on the one descriptor that reads it.
Source open(const std::string& path) {
    std::string reason;
    io::FileDescriptor file(io::openRegularFile(path, reason));
    if (!file) throw media::MediaError(reason);
    Source source;
    switch (media::audioFileType(file.get())) {
    case media::AudioFileType::flac: {
        auto reader = std::make_shared<media::FlacReader>(std::move(file), path);
        source.sampleRate = reader->info().sampleRate;
        source.channels = reader->info().channels;
        source.bitDepth = reader->info().bitsPerSample;
        source.declaredFrames = reader->info().totalFrames;
        source.read = [r = reader.get()](media::PcmBuffer& buffer) { return r->read(buffer); };
        source.damage = [r = reader.get()] { return r->damage(); };
        source.decoder = reader;
        return source;
    }
    case media::AudioFileType::wav: {
        auto reader = std::make_shared<media::WavReader>(std::move(file), path);
        source.sampleRate = reader->format().sampleRate;
        source.channels = reader->format().channels;
        source.bitDepth = wavBits(reader->format().sampleFormat);
        source.declaredFrames = reader->declaredFrameCount();
        source.read = [r = reader.get()](media::PcmBuffer& buffer) { return r->read(buffer); };
        source.damage = [r = reader.get()] { return r->damage(); };
        source.decoder = reader;
        return source;
    }
    case media::AudioFileType::other: break;
    }
    throw media::MediaError(media::notAudioFileText);
}

// The platform's text for a failure, without the file's name where it gives one apart: the
// messages name the file once.
std::string causeOf(const std::exception& error) {
    if (const auto* media = dynamic_cast<const media::MediaError*>(&error)) return media->cause();
    return error.what();
}

double dbfs(double level) {
    if (!(level > 0)) return kFloorDbfs;
    double db = 20.0 * std::log10(level);
    return std::isnan(db) ? kFloorDbfs : std::max(db, kFloorDbfs);
}

} // namespace

Failure Failure::unreadable(const std::string& path, const std::string& cause) {
    return Failure("cannot allocate a read buffer for " + path + ": " + cause);
}

Failure Failure::stage(const std::string& stage, const std::string& detail) {
    return Failure("inspect failed during " + stage + ": " + detail);
}

std::string absolutePath(const std::string& path) {
    std::string result = path;
    if (result.empty() || result.front() != '/') {
        char cwd[4096];
        std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        result = base + (base.empty() || base.back() != '/' ? "/" : "") + result;
    }
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

protocol::InspectResult run(const std::string& path) {
    const std::string file = absolutePath(path);
    Source source;
    try {
        source = open(file);
    } catch (const std::exception& e) {
        throw Failure::stage("open " + file, causeOf(e));
    }
    const double capacity = std::floor(source.sampleRate);
    if (!(capacity >= 1) || capacity * source.channels > static_cast<double>(kMaxBufferSamples)) {
        std::string header =
            "its header gives a sample rate of " + std::to_string(static_cast<std::uint64_t>(source.sampleRate)) + " Hz";
        if (source.channels > 1) header += " and " + std::to_string(source.channels) + " channels";
        throw Failure::unreadable(path, header + ", and one second of it is more than a read buffer of " +
                                            std::to_string(kMaxBufferSamples) + " samples holds");
    }
    media::PcmBuffer buffer(source.sampleRate, source.channels, static_cast<std::size_t>(capacity));
    // The last read of a file whose length is known takes only the frames left: bytes after
    // the stream's end (a tail of zeros left by a crash) are never searched for audio.
    std::optional<media::PcmBuffer> last;

    const std::uint64_t declared = source.declaredFrames;
    std::int64_t frames = 0; // decoded so far: the read position
    std::int64_t samples = 0;
    double sumOfSquares = 0;
    float peak = 0;
    const auto readFailure = [&](std::int64_t at, const std::string& detail) {
        return Failure::stage("read at frame " + std::to_string(at), detail);
    };
    const auto damaged = [&](const media::AudioDamage& damage) {
        return readFailure(static_cast<std::int64_t>(damage.frame), file + " is damaged there: " + damage.what);
    };
    for (;;) {
        media::PcmBuffer* target = &buffer;
        if (declared > 0) {
            const std::uint64_t left = declared - static_cast<std::uint64_t>(frames);
            if (left == 0) break;
            if (left < buffer.frameCapacity()) {
                last.emplace(source.sampleRate, source.channels, static_cast<std::size_t>(left));
                target = &*last;
            }
        }
        std::size_t got;
        try {
            got = source.read(*target);
        } catch (const std::exception& e) {
            throw readFailure(frames, file + ": " + causeOf(e));
        }
        if (got == 0) break;
        for (unsigned c = 0; c < source.channels; ++c) {
            const float* x = target->channel(c);
            for (std::size_t i = 0; i < got; ++i) {
                sumOfSquares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
                peak = std::max(peak, std::fabs(x[i]));
            }
            // Every channel's samples count, so a stereo file's RMS is the mean over both.
            samples += static_cast<std::int64_t>(got);
        }
        frames += static_cast<std::int64_t>(got);
        // Within a declared length every block must decode.
        if (declared > 0) {
            if (const auto damage = source.damage()) throw damaged(*damage);
        }
    }
    if (declared > 0 && static_cast<std::uint64_t>(frames) < declared) {
        if (const auto damage = source.damage()) throw damaged(*damage);
        throw readFailure(frames, file + " ends there, before the " + std::to_string(declared) + " frames its header declares");
    }
    // Without a declared length the stream may end anywhere, as a recording cut off by a
    // crash does, but not give up before its last block or hold nothing that decodes.
    if (const auto damage = source.damage(); damage && (damage->frame < static_cast<std::uint64_t>(frames) || frames == 0)) {
        throw damaged(*damage);
    }

    protocol::InspectResult result;
    result.file = file;
    result.sampleRate = source.sampleRate;
    result.channels = source.channels;
    result.bitDepth = source.bitDepth;
    result.frames = frames;
    result.durationS = static_cast<double>(frames) / source.sampleRate;
    result.peakDbfs = dbfs(peak);
    result.rmsDbfs = dbfs(samples >= 1 ? std::sqrt(sumOfSquares / static_cast<double>(samples)) : 0.0);
    return result;
}

} // namespace Inspect

void runInspect(const std::string& path) {
    // The result is the command's one answer: a result that cannot be written fails the
    // command rather than leaving it without a word.
    protocol::EventEmitter::shared().emitLine(protocol::EventCoding::line(Inspect::run(path)));
}

} // namespace tolvek::engine
