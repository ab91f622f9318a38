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
#include "platform/media/FlacReader.h"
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
#include <fstream>
#include <optional>

namespace tolvek::engine::Processor {

namespace fs = std::filesystem;
using protocol::SegmentEvent;
using protocol::Word;

namespace {

constexpr double sampleRate = 16000.0;

fs::path trackFile(const fs::path& directory, const std::string& name) { return directory / (name + ".flac"); }

bool startsWithFlacMarker(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char marker[4] = {};
    in.read(marker, sizeof marker);
    return in.gcount() == 4 && std::string(marker, 4) == "fLaC";
}

TrackTranscription transcribeTrack(const Transcriber& transcriber, const std::vector<float>& samples, const std::string& track) {
    try {
        return {transcriber.transcribe(samples, track), std::nullopt};
    } catch (...) {
        const std::string description = FiniteCommand::describe(std::current_exception());
        transcriber.progress->emitter().emit(protocol::ErrorEvent("ASR failed for " + track + ": " + description, false));
        return {{}, description};
    }
}

// "mic ends early at 4.096 s (damaged file); transcribed up to there"
std::string damagedTailMessage(const std::string& track, std::int64_t framesRead, double rate) {
    const double seconds = std::round(static_cast<double>(framesRead) / rate * 1000.0) / 1000.0;
    return track + " ends early at " + text::swiftText(seconds) + " s (damaged file); transcribed up to there";
}

// Both tracks at once; a skipped track gives no samples. The first failure cancels the
// other conversion and is thrown once both have stopped. A track whose tail does not
// decode (cut by a full disk or a crash, or a header claiming more than the file holds)
// gives what decodes and one non-fatal error.
std::array<std::vector<float>, 2> resampleTracks(const fs::path& directory, const std::vector<std::string>& skipped,
                                                 ProcessProgress& progress) {
    std::array<std::vector<float>, 2> samples;
    std::array<std::optional<std::int64_t>, 2> endedEarly;
    std::array<double, 2> rates{};
    kelvane::TaskCancellation::Token failed;
    std::vector<kelvane::TaskCancellation::Token> tokens = kelvane::TaskCancellation::current();
    tokens.push_back(failed);
    dispatch::WorkerPool::shared().parallelFor(2, 2, [&](std::size_t i) {
        kelvane::TaskCancellation::Scope scope(tokens);
        try {
            const std::string name = trackNames[i];
            if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) {
                const fs::path file = trackFile(directory, name);
                rates[i] = kelvane::AudioFile(file.string()).processingFormat().sampleRate;
                samples[i] = StreamingResampler::resampleTo16kMono(file, {}, &endedEarly[i]);
            }
        } catch (...) {
            failed.cancel();
            throw;
        }
        // The half-way mark always means the microphone track, whichever ends first.
        if (i == 0) progress.emit("resample", 0.5);
    });
    for (std::size_t i = 0; i < 2; ++i) {
        if (endedEarly[i]) {
            progress.emitter().emit(protocol::ErrorEvent(damagedTailMessage(trackNames[i], *endedEarly[i], rates[i]), false));
        }
    }
    progress.emit("resample", 1.0);
    return samples;
}

} // namespace

std::vector<std::string> skippedTracks(const fs::path& directory) {
    std::vector<std::string> skipped;
    for (const char* name : trackNames) {
        if (isEmptyTrack(trackFile(directory, name))) skipped.push_back(name);
    }
    if (skipped.size() == 2) throw ProcessError::invalid("Both tracks are empty: " + directory.string());
    return skipped;
}

bool isEmptyTrack(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || info.st_size == 0) return true;
    if (!startsWithFlacMarker(file)) return false;
    try {
        // What decodes decides, not the header: a header may claim frames that are not there.
        media::FlacReader reader(file.string());
        std::vector<std::int32_t> first(reader.info().channels);
        return reader.readInterleaved(first.data(), 1) == 0;
    } catch (const std::exception&) {
        return false; // unreadable streams are validateTrack's to report
    }
}

void validateTrack(const fs::path& file) {
    if (::access(file.c_str(), R_OK) != 0) throw ProcessError::invalid("Missing or unreadable track: " + file.string());
    try {
        const kelvane::AudioFile audio(file.string());
        const auto& format = audio.processingFormat();
        if (!startsWithFlacMarker(file) || format.sampleRate != 48000.0 || format.channelCount != 1) {
            throw ProcessError::invalid("Expected 48 kHz mono FLAC: " + file.string());
        }
        if (audio.length() < 1 || audio.length() >= (std::int64_t{1} << 32)) {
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
    const auto first = static_cast<std::int64_t>(std::floor(start * sampleRate));
    const auto last = static_cast<std::int64_t>(std::min(std::ceil(std::min(end * sampleRate, count)), count));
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
    auto [micSamples, systemSamples] = resampleTracks(directory, skipped, *progress);
    const double durationSeconds = static_cast<double>(std::max(micSamples.size(), systemSamples.size())) / sampleRate;

    const ModelStore store(progress, ModelStore::defaultDirectory());
    const auto lock = CacheLock::acquire(store.directory, true, progress.get());
    std::optional<Transcriber> transcriber{Transcriber{store.loadASR(), progress}};
    const kelvane::OfflineDiarizerModels diarizerModels = store.loadDiarizer();
    progress->emit("models", 1.0);

    const TrackTranscription mic = isSkipped("mic") ? TrackTranscription::skipped() : transcribeTrack(*transcriber, micSamples, "mic");
    const TrackTranscription system =
        isSkipped("system") ? TrackTranscription::skipped() : transcribeTrack(*transcriber, systemSamples, "system");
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
