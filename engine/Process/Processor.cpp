#include "engine/Process/Processor.h"

#include "engine/FiniteCommand.h"
#include "engine/Process/CacheLock.h"
#include "engine/Process/Diarizer.h"
#include "engine/Process/Merger.h"
#include "engine/Process/ModelStore.h"
#include "engine/Process/ProcessError.h"
#include "engine/Process/SegmentEmbeddings.h"
#include "engine/Process/StreamingResampler.h"
#include "engine/Protocol/ErrorEvent.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/io/FileKind.h"
#include "platform/io/Folders.h"
#include "platform/media/AudioDamage.h"
#include "platform/media/AudioFileType.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/AudioFile.h"
#include "speech/Shared/TaskCancellation.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <optional>

namespace tolvek::engine::Processor {

namespace fs = std::filesystem;
using protocol::SegmentEvent;
using protocol::Word;

namespace {

fs::path trackFile(const fs::path& directory, const std::string& name) { return directory / (name + ".flac"); }

TrackTranscription transcribeTrack(const Transcriber& transcriber, const std::vector<float>& samples, const std::string& track) {
    try {
        return {transcriber.transcribe(samples, track), std::nullopt};
    } catch (...) {
        const std::string description = FiniteCommand::describe(std::current_exception());
        transcriber.progress->emitter().emit(protocol::ErrorEvent("ASR failed for " + track + ": " + description, false));
        return {{}, description};
    }
}

// Tracks are validated as 48 kHz before they are read.
constexpr double trackRate = 48000.0;

std::string secondsText(std::int64_t frames) {
    return text::swiftText(std::round(static_cast<double>(frames) / trackRate * 1000.0) / 1000.0);
}

// What reading a track found wrong, as its non-fatal error: "mic ends early at 4.096 s
// (damaged file); transcribed up to there", "mic does not decode at all (damaged file); not
// transcribed", or, for a stretch that does not decode before the end, "mic is damaged at
// 2.048 s (a block that fails its checksum); transcribed around it". None for a sound track.
// A stream that ends where it stops decoding is only cut short (as a crash leaves a file
// whose header never got its length); one that decodes again after the damage is damaged.
std::optional<std::string> damagedTrackMessage(const std::string& track, std::optional<std::int64_t> endedEarlyAt,
                                               const std::optional<media::AudioDamage>& damage, std::int64_t framesRead) {
    if (endedEarlyAt == 0) return track + " does not decode at all (damaged file); not transcribed";
    if (damage && static_cast<std::int64_t>(damage->frame) < framesRead) {
        return track + " is damaged at " + secondsText(static_cast<std::int64_t>(damage->frame)) + " s (" + damage->what +
               "); transcribed around it";
    }
    if (endedEarlyAt) return track + " ends early at " + secondsText(*endedEarlyAt) + " s (damaged file); transcribed up to there";
    return std::nullopt;
}

struct ResampledTracks {
    std::array<std::vector<float>, 2> samples;
    std::array<bool, 2> undecodable{}; // not one frame decodes
};

// Both tracks at once; a skipped track gives no samples. The first failure cancels the
// other conversion and is thrown once both have stopped. A track that does not decode
// throughout (cut by a full disk or a crash, a header claiming more than the file holds,
// a damaged block) gives what decodes and one non-fatal error.
ResampledTracks resampleTracks(const fs::path& directory, const std::vector<std::string>& skipped, ProcessProgress& progress) {
    ResampledTracks tracks;
    std::array<std::optional<std::int64_t>, 2> endedEarly;
    std::array<std::optional<media::AudioDamage>, 2> damage;
    std::array<std::int64_t, 2> framesRead{};
    kelvane::TaskCancellation::Token failed;
    std::vector<kelvane::TaskCancellation::Token> tokens = kelvane::TaskCancellation::current();
    tokens.push_back(failed);
    dispatch::WorkerPool::shared().parallelFor(2, 2, [&](std::size_t i) {
        kelvane::TaskCancellation::Scope scope(tokens);
        try {
            const std::string name = trackNames[i];
            if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) {
                const fs::path file = trackFile(directory, name);
                kelvane::AudioFile source(file.string());
                tracks.samples[i] = StreamingResampler::resampleTo16kMono(source, file.filename().string(), {}, &endedEarly[i]);
                damage[i] = source.damage();
                framesRead[i] = source.framePosition();
            }
        } catch (...) {
            failed.cancel();
            throw;
        }
        // The half-way mark always means the microphone track, whichever ends first.
        if (i == 0) progress.emit("resample", 0.5);
    });
    for (std::size_t i = 0; i < 2; ++i) {
        tracks.undecodable[i] = endedEarly[i] == 0;
        if (auto message = damagedTrackMessage(trackNames[i], endedEarly[i], damage[i], framesRead[i])) {
            progress.emitter().emit(protocol::ErrorEvent(*message, false));
        }
    }
    progress.emit("resample", 1.0);
    return tracks;
}

} // namespace

std::vector<std::string> skippedTracks(const fs::path& directory) {
    // The folder first: one that is not there, or is no folder, or cannot be entered would
    // otherwise pass for a folder whose two tracks are missing.
    if (auto problem = io::folderProblem(directory)) {
        throw ProcessError::invalid(problem->missing
                                        ? "Meeting folder does not exist: " + directory.string()
                                        : "Cannot open the meeting folder " + directory.string() + ": " + problem->reason);
    }
    std::vector<std::string> skipped;
    for (const char* name : trackNames) {
        const fs::path file = trackFile(directory, name);
        if (isEmptyTrack(file)) {
            skipped.push_back(name);
            continue;
        }
        // What cannot even be looked at (a loop of symbolic links, a link to a file that is
        // gone) is no empty track: it is reported, not passed over.
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) {
            throw ProcessError::invalid("Missing or unreadable track: " + file.string() + ": " + io::statFailure(file, errno));
        }
    }
    if (skipped.size() == 2) throw ProcessError::invalid("Both tracks are empty: " + directory.string());
    return skipped;
}

bool isEmptyTrack(const fs::path& file) {
    // Only a missing file or one of 0 bytes holds nothing. Bytes that do not decode are a
    // damaged track, and a named pipe or a folder in a track's place is refused, both by
    // validateTrack, never passed over in silence.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return io::nothingAt(file);
    return S_ISREG(info.st_mode) && info.st_size == 0;
}

void validateTrack(const fs::path& file) {
    if (::access(file.c_str(), R_OK) != 0) throw ProcessError::invalid("Missing or unreadable track: " + file.string());
    try {
        const kelvane::AudioFile audio(file.string());
        const auto& format = audio.processingFormat();
        if (audio.fileType() != media::AudioFileType::flac || format.sampleRate != trackRate || format.channelCount != 1) {
            throw ProcessError::invalid("Expected 48 kHz mono FLAC: " + file.string());
        }
        if (audio.length() >= (std::int64_t{1} << 32) || (audio.length() < 1 && !audio.damage())) {
            throw ProcessError::invalid("Unsupported audio length: " + file.string());
        }
    } catch (const std::exception& error) {
        throw ProcessError::invalid("Cannot read " + file.filename().string() + ": " + error.what());
    }
}

std::pair<std::vector<Word>, std::vector<Word>> availableWords(const TrackTranscription& mic, const TrackTranscription& system) {
    if (mic.failure && system.failure) {
        throw ProcessError::invalid("ASR failed for both tracks: mic: " + *mic.failure + "; system: " + *system.failure);
    }
    return {mic.words, system.words};
}

std::optional<double> micRmsDbfs(double start, double end, const std::vector<float>& samples) {
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(start < end)) return std::nullopt;
    const auto count = static_cast<double>(samples.size());
    const auto first = static_cast<std::int64_t>(std::floor(start * StreamingResampler::outputRate));
    const auto last = static_cast<std::int64_t>(std::min(std::ceil(std::min(end * StreamingResampler::outputRate, count)), count));
    if (last <= first) return std::nullopt;
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
        const double v = samples[static_cast<std::size_t>(i)];
        if (!std::isfinite(v)) return std::nullopt;
        sum += v * v;
    }
    const double mean = sum / static_cast<double>(last - first);
    return 10.0 * std::log10(std::max(mean, 1e-12));
}

std::vector<SegmentEvent> measureMicSegments(std::vector<SegmentEvent> segments, const std::vector<float>& samples) {
    for (auto& segment : segments) {
        if (segment.track == "mic") segment.micRmsDbfs = micRmsDbfs(segment.start, segment.end, samples);
    }
    return segments;
}

void run(const fs::path& directory, std::optional<std::int64_t> expectedSpeakers, std::optional<double> clusteringThreshold,
         protocol::EventEmitter& emitter) {
    std::signal(SIGPIPE, SIG_IGN);
    // While the recognizers run, blocks of a megabyte and more come straight from the kernel
    // and go back to it when freed. By default the allocator raises that limit to the size of
    // each large block freed (up to 32 MB), after which activations of several MB land in
    // per-thread heaps that fragment and grow over an hour of chunks (about 50 MB of peak).
    // Tensors that recur are still reused by the runtime's own pool.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Every thread that allocates would get a heap of its own (up to eight per core), each
    // keeping its freed blocks: with the runtime's two teams of loop threads and the worker
    // pool, two dozen heaps, about 10 MB more at the peak. Their allocations are small and
    // few (tensors come from the runtime's own pool), so four heaps serve them.
    ::mallopt(M_ARENA_MAX, 4);
    const std::vector<std::string> skipped = skippedTracks(directory);
    const auto isSkipped = [&](const std::string& name) { return std::find(skipped.begin(), skipped.end(), name) != skipped.end(); };
    for (const char* name : trackNames) {
        if (!isSkipped(name)) validateTrack(trackFile(directory, name));
    }

    const auto progress = std::make_shared<ProcessProgress>(emitter);
    progress->emit("resample");
    ResampledTracks tracks = resampleTracks(directory, skipped, *progress);
    std::vector<float>& micSamples = tracks.samples[0];
    std::vector<float>& systemSamples = tracks.samples[1];
    const double durationSeconds =
        static_cast<double>(std::max(micSamples.size(), systemSamples.size())) / StreamingResampler::outputRate;

    const ModelStore store(progress, ModelStore::defaultDirectory());
    const auto lock = CacheLock::acquire(store.directory, true, progress.get());
    std::optional<Transcriber> transcriber{Transcriber{store.loadASR(), progress}};
    const kelvane::OfflineDiarizerModels diarizerModels = store.loadDiarizer();
    progress->emit("models", 1.0);

    const auto transcription = [&](std::size_t track) {
        const std::string name = trackNames[track];
        if (isSkipped(name)) return TrackTranscription::skipped();
        if (tracks.undecodable[track]) return TrackTranscription{{}, "track does not decode (damaged file)"};
        return transcribeTrack(*transcriber, tracks.samples[track], name);
    };
    const TrackTranscription mic = transcription(0);
    const TrackTranscription system = transcription(1);
    // The recognizer's weights (the largest part of a process's memory) go before the
    // diarizer's working memory comes.
    transcriber.reset();
    // The diarizer allocates and frees blocks of a few MB per window, which the kernel would
    // map and zero every time: the limit goes to where the allocator would have raised it, and
    // so does the free space a heap keeps before it gives memory back (a fixed limit leaves
    // that at 128 kB, and the diarizer's heaps would shrink and fault in again per window).
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const auto [micWords, systemWords] = availableWords(mic, system);

    Diarization diarization = Diarization::empty();
    if (!systemWords.empty()) {
        try {
            diarization = Diarizer{diarizerModels, progress, expectedSpeakers, clusteringThreshold}.diarize(std::move(systemSamples));
        } catch (...) {
            emitter.emit(
                protocol::ErrorEvent("Diarization failed for system: " + FiniteCommand::describe(std::current_exception()), false));
            diarization = Diarization::empty();
        }
    }

    progress->emit("merge");
    const auto silences = Merger::micSilences(micSamples, micGapSeconds);
    const auto systemSegments = diarization.turns.empty() ? Merger::systemSegmentsUnlabelled(systemWords)
                                                          : Merger::systemSegments(systemWords, diarization.turns);
    const auto micSegments = Merger::micSegments(micWords, micGapSeconds, silences);
    const auto merged = Merger::merge(micSegments, systemSegments);
    const int orphans = Merger::orphanWordCount(systemWords, diarization.turns);
    auto attached = SegmentEmbeddings::attach(measureMicSegments(merged, micSamples), diarization.chunks);
    progress->emit("merge", 1.0);

    for (const auto& segment : attached.segments) emitter.emit(segment);

    protocol::DoneEvent done;
    done.segments = static_cast<std::int64_t>(attached.segments.size());
    done.modelIdAsr = ModelCommand::modelID(ModelCommand::Model::asr);
    done.modelIdDiar = ModelCommand::modelID(ModelCommand::Model::diarizer);
    done.modelIdEmbedding = ModelStore::embeddingID();
    done.durationS = durationSeconds;
    done.orphanWords = orphans;
    done.unembeddedSegments = attached.unembedded;
    done.absorbedLabels = diarization.absorbedLabels;
    done.skippedTracks = skipped;
    emitter.emit(done);
}

} // namespace tolvek::engine::Processor
