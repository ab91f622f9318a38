// `tolvek-core process` as the application runs it: generated meeting folders, the oracle
// recognizer and the synthetic diarizer served from a local model cache.
#include "tests/engine/Process/CommandHarness.h"

#include "platform/media/FlacReader.h"
#include "platform/text/FloatText.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>

using namespace tolvek::engine::processtest;

namespace {

// Reduces the progress events to the order in which stages first appear and compares it with the
// expected list, so a missing, extra or misplaced stage fails. Within a stage the fraction may
// stay equal but not fall.
void expectProgressInOrder(const std::vector<json>& events, const std::vector<std::string>& stages) {
    std::vector<std::string> seen;
    std::map<std::string, double> fractions;
    for (const auto& e : events) {
        if (e["event"] != "progress") continue;
        const std::string stage = e["stage"];
        // Repeated events of the current stage are skipped. A name that differs from the last one
        // must be new: resample, models, resample would be reported as a stage that came back.
        if (seen.empty() || seen.back() != stage) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), stage), 0) << "stage " << stage << " came back";
            seen.push_back(stage);
        }
        if (!e.contains("fraction")) continue;
        // Fractions are tracked per stage and model, because one stage may load several models and
        // each starts again from a low value. Events without a model share the key that ends in
        // ":".
        const std::string key = stage + ":" + e.value("model_id", std::string());
        const double fraction = e["fraction"];
        // The first lookup of a key creates it with 0.0, so the first fraction is only required
        // not to be negative.
        EXPECT_GE(fraction, fractions[key]) << key;
        fractions[key] = fraction;
    }
    EXPECT_EQ(seen, stages);
}

// Checks that done comes last and exactly once, then returns a reference into the given vector.
// The caller has to keep that vector alive as long as it uses the result.
const json& doneOf(const std::vector<json>& events) {
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "done");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "done"; }), 1);
    return events.back();
}

std::vector<json> segmentsOf(const std::vector<json>& events, const std::string& track) {
    std::vector<json> segments;
    for (const auto& e : events) {
        // The event name is tested first: reading a key that a const JSON object lacks is not
        // allowed, and events of other types need not have a track.
        if (e["event"] == "segment" && e["track"] == track) segments.push_back(e);
    }
    return segments;
}

} // namespace

TEST(ProcessCommand, TurnsAGeneratedMeetingIntoLabelledSegments) {
    const auto& meeting = sharedMeeting();
    const auto run = tolvekCore({"process", meeting.folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto events = parseSorted(run.lines);
    expectProgressInOrder(events, {"resample", "models", "asr_mic", "asr_system", "diarize", "merge"});
    for (const auto& e : events) EXPECT_NE(e["event"], "error") << e.dump();

    const json& done = doneOf(events);
    const auto all = std::count_if(events.begin(), events.end(), [](const json& e) { return e["event"] == "segment"; });
    EXPECT_EQ(done["segments"], all);
    EXPECT_EQ(done["skipped_tracks"], json::array());
    EXPECT_EQ(done["duration_s"], 60.0);
    EXPECT_EQ(done["model_id_asr"], "Drevani/parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(done["model_id_diar"], "Drevani/speaker-diarization-coreml/offline");

    // Every laid word comes back on its own track.
    const auto found = [&](const std::string& track) {
        std::vector<std::string> words;
        for (const auto& s : segmentsOf(events, track))
            for (const auto& w : s["words"]) words.push_back(w["w"]);
        return words;
    };
    const auto laid = [](const std::vector<LaidWord>& words) {
        std::vector<std::string> texts;
        for (const auto& w : words) texts.push_back(w.text);
        return texts;
    };
    // Mic words must come back in the order they were laid. For the system track both lists are
    // sorted first, which leaves the order open but still catches a lost, extra or doubled word.
    EXPECT_EQ(found("mic"), laid(meeting.mic.words));
    auto systemFound = found("system");
    std::sort(systemFound.begin(), systemFound.end());
    auto systemLaid = laid(meeting.system.words);
    std::sort(systemLaid.begin(), systemLaid.end());
    EXPECT_EQ(systemFound, systemLaid);

    // Mic segments are marked as coming from the channel and carry a loudness value; speaker
    // labels belong to the system track only.
    for (const auto& s : segmentsOf(events, "mic")) {
        EXPECT_EQ(s["channel"], true);
        EXPECT_TRUE(s.contains("mic_rms_dbfs"));
        EXPECT_FALSE(s.contains("diar_label"));
    }

    // Labels by first appearance; agreement with the voices on word time.
    std::vector<std::string> firstSeen;
    // Seconds of recognized speech by label and then by true voice. It is filled word by word
    // below and used at the end to see which voice each label stands for.
    std::map<std::string, std::map<int, double>> timeByLabelAndVoice;
    double total = 0;
    int unembedded = 0;
    for (const auto& s : segmentsOf(events, "system")) {
        ASSERT_TRUE(s.contains("diar_label"));
        const std::string label = s["diar_label"];
        if (std::find(firstSeen.begin(), firstSeen.end(), label) == firstSeen.end()) firstSeen.push_back(label);
        for (const auto& w : s["words"]) {
            const double start = w["s"], end = w["e"];
            // The laid word with the same text tells which voice really spoke, and the recognized
            // duration of the word is credited to that voice under the segment's label.
            for (const auto& truth : meeting.system.words) {
                if (truth.text == w["w"]) timeByLabelAndVoice[label][truth.voice] += end - start;
            }
            total += end - start;
        }
        // Only segments of at least 3.0 seconds are expected to have an embedding. One without it
        // is counted, not failed, and the count must match what the done event reports. Shorter
        // segments are ignored either way.
        if (double(s["end"]) - double(s["start"]) >= 3.0) {
            if (!s.contains("embedding")) {
                ++unembedded;
                continue;
            }
            double norm = 0;
            // The sum of squares must be 1 within 0.0001, meaning the embedding is scaled to unit
            // length.
            for (const auto& x : s["embedding"]) norm += double(x) * double(x);
            EXPECT_EQ(s["embedding"].size(), 256u);
            EXPECT_NEAR(norm, 1.0, 1e-4);
        }
    }
    EXPECT_EQ(done["unembedded_segments"], unembedded);
    ASSERT_EQ(firstSeen.size(), 2u);
    EXPECT_EQ(firstSeen, (std::vector<std::string>{"SPEAKER_1", "SPEAKER_2"}));
    double agreeing = 0;
    std::set<int> voices;
    // Each label is assigned the voice it shares the most time with. A label with 9.0 s of voice 0
    // and 0.5 s of voice 1 adds 9.0 to the agreeing time and 0 to the set of voices.
    for (const auto& [label, byVoice] : timeByLabelAndVoice) {
        const auto best = std::max_element(byVoice.begin(), byVoice.end(), [](auto& a, auto& b) { return a.second < b.second; });
        agreeing += best->second;
        voices.insert(best->first);
    }
    // If both labels had the same best voice, the set would hold one entry. Together with the 90
    // percent share of time this means the two labels really separate the two voices.
    EXPECT_EQ(voices.size(), 2u);
    EXPECT_GE(agreeing, 0.9 * total);
}

// The meeting's tracks as outside encoders write them (the flac tool with its seek table,
// tags and padding; ffmpeg) hold the same audio: process and embed answer exactly as for
// the tracks they were made from.
TEST(ProcessCommand, ReadsTracksThatOutsideEncodersWrote) {
    const auto& meeting = sharedMeeting();
    // Progress events are left out of the comparison; all others, the done event included, must be
    // equal between runs.
    const auto answer = [](const CoreRun& run) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<json> events;
        for (const auto& e : parseSorted(run.lines)) {
            if (e["event"] != "progress") events.push_back(e);
        }
        return events;
    };
    const std::string request =
        R"({"segments": [{"segment_id": 1, "start": 0.0, "end": 7.5}, {"segment_id": 2, "start": 8.0, "end": 17.0}]})"
        "\n";
    const auto processed = answer(tolvekCore({"process", meeting.folder.string()}));
    const auto embedded = answer(tolvekCore({"embed", (meeting.folder / "system.flac").string()}, request));
    // Makes sure there is a real answer to compare with, so that two empty or failed answers
    // cannot pass as equal.
    ASSERT_EQ(embedded.size(), 3u);
    for (const std::string encoder : {"flac", "ffmpeg"}) {
        SCOPED_TRACE(encoder);
        tolvek::testing::TempDir dir;
        for (const std::string track : {"mic", "system"}) {
            // The track is decoded to WAV and encoded again by the outside tool. FLAC is lossless,
            // so the samples stay the same and only the way the file is written differs.
            const std::string wav = tolvek::testing::referenceWav(dir, (meeting.folder / (track + ".flac")).string(), track + ".wav");
            const std::string flac = dir.file(track + ".flac");
            if (encoder == "flac") tolvek::testing::runTool("flac", {"-s", "-f", "-o", flac, wav});
            else tolvek::testing::runTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "flac", flac});
        }
        EXPECT_EQ(answer(tolvekCore({"process", dir.path()})), processed);
        EXPECT_EQ(answer(tolvekCore({"embed", dir.file("system.flac")}, request)), embedded);
    }
}

TEST(ProcessCommand, RefusesUnusableFoldersBeforeAnyProgress) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    // The folder exists but has no tracks, and missing tracks are reported in the same way as
    // empty ones.
    auto run = tolvekCore({"process", folder.string()});
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    auto events = parseSorted(run.lines);
    EXPECT_EQ(events[0], json({{"event", "error"}, {"fatal", true}, {"message", "Both tracks are empty: " + folder.string()}}));

    writeFlac(folder / "mic.flac", std::vector<float>(48000, 0.1f));
    // The mic track is valid here, so the refusal comes from the system track's 44.1 kHz rate
    // alone and has to name that file. One unusable track stops the run even though the other
    // could be read.
    writeFlac(folder / "system.flac", std::vector<float>(44100, 0.1f), 44100);
    run = tolvekCore({"process", folder.string()});
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.lines.size(), 1u);
    events = parseSorted(run.lines);
    EXPECT_EQ(events[0]["message"], "Cannot read system.flac: Expected 48 kHz mono FLAC: " + (folder / "system.flac").string());

    // The folder is still unusable, so exit code 2 in place of 1 shows that the options are
    // checked before the tracks. A usage error also prints no event.
    run = tolvekCore({"process", folder.string(), "--expected-speakers", "13"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.lines.empty());
}

TEST(ProcessCommand, GoesOnWithOneTrack) {
    struct Case {
        const char* name;
        bool micMissing;  // else the system track is a file of 0 bytes
        bool clearLength; // the remaining track's header declares no length
    };
    for (const Case c : {Case{"mic missing, system of undeclared length", true, true}, Case{"system of 0 bytes", false, false}}) {
        tolvek::testing::TempDir dir;
        const fs::path folder = dir.path();
        const auto track = renderTrack({{0, 0.0, 12.0}}, 12.0, 300);
        // The name of the track that is left. It decides which file is written, which recognition
        // stage is expected and where the words are looked for.
        const std::string kept = c.micMissing ? "system" : "mic";
        writeFlac(folder / (kept + ".flac"), track.samples);
        if (c.clearLength) clearDeclaredLength(folder / (kept + ".flac"));
        // Opening and closing the stream creates a file of 0 bytes, which must be treated like a
        // track that is not there.
        if (!c.micMissing) std::ofstream(folder / "system.flac").close();

        const auto run = tolvekCore({"process", folder.string()});
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        const auto events = parseSorted(run.lines);
        if (c.micMissing) {
            // A skipped track gets no recognition stage of its own, and diarization is run only
            // when the system track is there.
            expectProgressInOrder(events, {"resample", "models", "asr_system", "diarize", "merge"});
        } else {
            expectProgressInOrder(events, {"resample", "models", "asr_mic", "merge"});
        }
        const json& done = doneOf(events);
        EXPECT_EQ(done["skipped_tracks"], json::array({c.micMissing ? "mic" : "system"})) << c.name;
        // In the first case the header gives no length, so the 12.0 seconds cannot be taken from
        // it and have to come from the audio itself.
        EXPECT_EQ(done["duration_s"], 12.0) << c.name;
        EXPECT_EQ(segmentsOf(events, c.micMissing ? "mic" : "system").size(), 0u) << c.name;
        std::size_t words = 0;
        for (const auto& s : segmentsOf(events, kept)) words += s["words"].size();
        EXPECT_EQ(words, track.words.size()) << c.name;
    }
}

// Ways a track's tail gets damaged: cut inside a block (a full disk, a crash mid-write),
// block headers hit by flipped bits, a header claiming far more frames than the file holds.
void cutAt(const fs::path& file, double fraction) {
    // The size is rounded down to whole bytes: 1001 bytes at 0.6 become 600.
    fs::resize_file(file, static_cast<std::uintmax_t>(static_cast<double>(fs::file_size(file)) * fraction));
}

void flipLastBlockHeaders(const fs::path& file, int count) {
    std::string bytes;
    {
        // The inner scope closes the input before the same file is opened again for writing, which
        // empties it.
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto headers = tolvek::testing::flacBlockHeaders(bytes);
    // Demands one block more than will be damaged, so that at least the first one still decodes
    // and the track has a usable beginning.
    ASSERT_GE(headers.size(), static_cast<std::size_t>(count) + 1);
    // Counts back from the last block: with ten headers and a count of 3, those at indexes 9, 8
    // and 7 are hit. The lowest bit of a FLAC block header's fourth byte is reserved as 0, and the
    // header has its own checksum, so a reader can tell that it is damaged.
    for (int k = 1; k <= count; ++k) bytes[headers[headers.size() - k] + 3] ^= 0x01;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void claimFrames(const fs::path& file, std::uint64_t frames) {
    // Opened for reading and writing together, so the file keeps its content and only the bytes
    // written below change. The 8 bytes skipped first are the "fLaC" marker and the header of the
    // first metadata block.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    // The 36-bit count starts in the low nibble of the stream information's byte 13.
    stream.seekg(8 + 13);
    char nibble = 0;
    stream.read(&nibble, 1);
    // The high half of the first byte belongs to another field and is kept. The count is written
    // with its highest bits first: for 0xFFFFFFFF the low half becomes 0 and the four bytes after
    // it become FF.
    const char bytes[5] = {static_cast<char>((nibble & 0xF0) | ((frames >> 32) & 0x0F)), static_cast<char>(frames >> 24),
                           static_cast<char>(frames >> 16), static_cast<char>(frames >> 8), static_cast<char>(frames)};
    // The read moved the position on by one byte. Seeking back puts the write on the same byte
    // again, and a file stream needs a seek between reading and writing anyway.
    stream.seekp(8 + 13);
    stream.write(bytes, sizeof bytes);
}

TEST(ProcessCommand, ADamagedTailIsTranscribedUpToWhereItDecodes) {
    struct Case {
        const char* name;
        std::string track;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"mic cut inside a block", "mic", [](const fs::path& f) { cutAt(f, 0.6); }},
        {"system block headers flipped", "system", [](const fs::path& f) { flipLastBlockHeaders(f, 3); }},
        {"system claiming 2^32 - 1 frames", "system", [](const fs::path& f) { claimFrames(f, 0xFFFFFFFFull); }},
    };
    const std::vector<Speech> micTurns = {{2, 1.0, 9.0}, {2, 11.0, 19.0}};
    const std::vector<Speech> systemTurns = {{0, 0.0, 9.5}, {1, 10.0, 20.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tolvek::testing::TempDir dir;
        const fs::path folder = dir.path();
        const Track mic = renderTrack(micTurns, 20.0, 1000), system = renderTrack(systemTurns, 20.0, 200);
        writeFlac(folder / "mic.flac", mic.samples);
        writeFlac(folder / "system.flac", system.samples);
        const fs::path damaged = folder / (c.track + ".flac");
        c.damage(damaged);
        // The expected end is measured by decoding the damaged file and not worked out from the
        // kind of damage. The bounds after it make sure that over a second is left and that no
        // more than the 20 seconds laid are counted.
        const std::size_t frames = tolvek::testing::decodableFrames(damaged.string());
        ASSERT_GT(frames, 48000u);
        ASSERT_LE(frames, 20u * 48000u);
        const double end = static_cast<double>(frames) / 48000.0;

        const auto run = tolvekCore({"process", folder.string()});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto events = parseSorted(run.lines);
        doneOf(events);
        const auto errors = errorsOf(events);
        ASSERT_EQ(errors.size(), 1u);
        // The time in the message is rounded to milliseconds: 576500 frames are 12.0104 s, which
        // gives 12.01. The error is not fatal, so the run still exits with 0 and ends with done.
        EXPECT_EQ(errors[0], json({{"event", "error"},
                                   {"fatal", false},
                                   {"message", c.track + " ends early at " + tolvek::text::swiftText(std::round(end * 1000) / 1000) +
                                                   " s (damaged file); transcribed up to there"}}));
        // Every word said well before the end is there, none after it.
        const Track& laid = c.track == "mic" ? mic : system;
        // A word close to the end may or may not be recognized, so the number found only has to
        // lie between two limits. With an end at 12.0 s, a word from 11.0 to 11.4 must be found,
        // while one from 11.6 to 12.3 is allowed but not required.
        std::size_t before = 0, started = 0, transcribed = 0;
        for (const auto& w : laid.words) {
            before += w.end <= end - 0.5;
            started += w.start < end;
        }
        for (const auto& segment : segmentsOf(events, c.track)) transcribed += segment["words"].size();
        EXPECT_GE(transcribed, before);
        EXPECT_LE(transcribed, started);
        std::size_t otherWords = 0;
        for (const auto& segment : segmentsOf(events, c.track == "mic" ? "system" : "mic")) otherWords += segment["words"].size();
        EXPECT_EQ(otherWords, (c.track == "mic" ? system : mic).words.size()) << "the sound track is transcribed whole";
    }
}

TEST(ProcessCommand, ATrackThatDecodesToNothingIsReportedAsDamagedNotSkipped) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    const Track system = renderTrack({{0, 0.0, 9.5}}, 10.0, 200);
    writeFlac(folder / "system.flac", system.samples);
    writeFlac(folder / "mic.flac", renderTrack({{2, 1.0, 9.0}}, 10.0, 1000).samples);
    // Only the header is left, still declaring ten seconds, and the start of a block.
    std::string bytes;
    {
        std::ifstream in(folder / "mic.flac", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto headers = tolvek::testing::flacBlockHeaders(bytes);
    ASSERT_FALSE(headers.empty());
    // Keeps the metadata and the first 6 bytes of the first block, so not even one block is
    // complete, while the header still promises audio.
    fs::resize_file(folder / "mic.flac", headers.front() + 6);
    const auto run = tolvekCore({"process", folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto events = parseSorted(run.lines);
    // Unlike a missing file or one of 0 bytes, this track is not listed as skipped: it was meant
    // to hold audio, so an error event tells of the loss instead.
    EXPECT_EQ(doneOf(events)["skipped_tracks"], json::array());
    EXPECT_EQ(errorsOf(events),
              std::vector<json>{json(
                  {{"event", "error"}, {"fatal", false}, {"message", "mic does not decode at all (damaged file); not transcribed"}})});
    EXPECT_EQ(segmentsOf(events, "mic"), std::vector<json>{});
    EXPECT_FALSE(segmentsOf(events, "system").empty());
}

TEST(ProcessCommand, DiarizesNothingOnASilentSystemTrack) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    writeFlac(folder / "mic.flac", renderTrack({{2, 1.0, 8.0}}, 10.0, 1000).samples);
    writeFlac(folder / "system.flac", std::vector<float>(10 * trackRate, 0.0f));
    const auto run = tolvekCore({"process", folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto events = parseSorted(run.lines);
    // A silent track is still passed to the recognizer, but with no words found there is nothing
    // to label and the diarize stage does not appear.
    expectProgressInOrder(events, {"resample", "models", "asr_mic", "asr_system", "merge"});
    const json& done = doneOf(events);
    EXPECT_EQ(done["absorbed_labels"], 0);
    EXPECT_EQ(done["skipped_tracks"], json::array());
    EXPECT_TRUE(segmentsOf(events, "system").empty());
    EXPECT_FALSE(segmentsOf(events, "mic").empty());
}

TEST(ProcessCommand, KeepsToOneSpeakerWhenAskedTo) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    const std::vector<Speech> turns = {{0, 0.0, 7.5}, {1, 8.0, 17.0}, {0, 17.5, 26.0}, {1, 26.5, 33.0}};
    writeFlac(folder / "system.flac", renderTrack(turns, 33.0, 200).samples);
    // The two options pull apart: the threshold lies near the bottom of the range the diarizer
    // accepts, while the count asks for one speaker. With two voices taking turns, each segment
    // still has to get the single label.
    const auto run = tolvekCore({"process", folder.string(), "--expected-speakers", "1", "--clustering-threshold", "0.001"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto events = parseSorted(run.lines);
    for (const auto& e : events) EXPECT_NE(e["event"], "error") << e.dump();
    const auto system = segmentsOf(events, "system");
    ASSERT_FALSE(system.empty());
    for (const auto& s : system) EXPECT_EQ(s["diar_label"], "SPEAKER_1");
}

// 0 is a valid option but not a valid diarizer threshold: the diarizer says so, and the
// meeting is transcribed without speaker labels.
TEST(ProcessCommand, AZeroClusteringThresholdFailsOnlyTheDiarization) {
    tolvek::testing::TempDir dir;
    const fs::path folder = dir.path();
    const auto track = renderTrack({{0, 0.0, 7.5}, {1, 8.0, 17.0}}, 17.0, 200);
    writeFlac(folder / "system.flac", track.samples);
    const auto run = tolvekCore({"process", folder.string(), "--clustering-threshold", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto events = parseSorted(run.lines);
    const auto errors = errorsOf(events);
    ASSERT_EQ(errors.size(), 1u);
    // The diarizer's own message is passed on behind a prefix that names the track. The event is
    // not fatal, which lets the run finish with exit code 0.
    EXPECT_EQ(errors[0], json({{"event", "error"},
                               {"fatal", false},
                               {"message", "Diarization failed for system: Invalid configuration: clustering.threshold must "
                                           "be within (0, 2], got 0.0"}}));
    // The segments are still given out when diarization fails, and the number of words shows that
    // none was lost with the labels.
    std::size_t words = 0;
    for (const auto& s : segmentsOf(events, "system")) words += s["words"].size();
    EXPECT_EQ(words, track.words.size());
    // Called for its checks alone: the run must still end with exactly one done event.
    doneOf(events);
}
