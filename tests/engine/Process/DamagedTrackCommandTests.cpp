// What a crash, a full disk or a careless copy leaves in a track's place, read by every
// command that opens a track: `inspect`, `process`, `playback` and `embed` each tell the
// audio that is there from a damaged file, name what is wrong, and never wait on a file.
#include "tests/engine/Process/CommandHarness.h"

#include "platform/media/FlacWriter.h"
#include "platform/text/FloatText.h"
#include "tests/engine/Playback/PlaybackProcess.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/platform/media/OutsideFlacFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>

using namespace tolvek::engine::processtest;
using tolvek::testing::readBytes;
using tolvek::testing::writeBytes;

namespace {

constexpr double trackSeconds = 10.0;
// Must equal trackSeconds at 48000 frames per second: 10 × 48000 = 480000. The case with the
// overstated header has this number and 480008 written into its message.
constexpr std::uint64_t trackFrames = 480000;

// Where the first audio block starts: after the marker and the metadata blocks.
std::size_t audioStart(const std::string& bytes) {
    // Skips the four-byte stream marker; the loop then steps from one metadata block to the next.
    // Reads go through at(), so a malformed chain throws instead of running past the end.
    std::size_t at = 4;
    for (;;) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
        // The three bytes after the flag byte are the block's length, high byte first, without its
        // own 4-byte header: 00 00 22 gives 34, so `at` moves by 38, from 4 to 42.
        const std::size_t length = std::size_t{byte(at + 1)} << 16 | std::size_t{byte(at + 2)} << 8 | byte(at + 3);
        // The top bit of a block's first byte marks the last metadata block; audio follows it
        // directly.
        const bool last = (byte(at) & 0x80) != 0;
        at += 4 + length;
        if (last) return at;
    }
}

// Bytes that are no audio, the same every run.
std::string garbage(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte of the state, since the low bits of such a generator repeat after
        // short periods.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The system voice and its words: one good recording that every damaged file starts from.
const Track& systemTrack() {
    static const Track track = renderTrack({{0, 0.0, trackSeconds}}, trackSeconds, 200);
    return track;
}

const std::string& goodTrackBytes() {
    // Encoded once through a scratch file and then kept in memory, so every case damages a copy of
    // identical bytes.
    static const std::string bytes = [] {
        tolvek::testing::TempDir dir;
        const fs::path file = fs::path(dir.path()) / "good.flac";
        writeFlac(file, systemTrack().samples);
        return readBytes(file);
    }();
    return bytes;
}

// What a command must answer for one file.
struct Expected {
    int exitCode = 0;
    std::string error; // the one error event's message, or its start; empty: none
    // Compared with the event's "fatal" member only when an error is expected, so its value does
    // not matter in ok().
    bool fatal = true;
    bool prefix = false; // the rest of the message is the decoder's to word
};

// One row of the table: how to make the file, and what each of the four commands must answer. The
// answers are functions because the path exists only once the test has made its folder.
struct DamagedFile {
    std::string name;
    // Returns void because the ASSERT macros used in some rows need a function that returns
    // nothing.
    std::function<void(const fs::path&)> make;
    // Each answer may depend on the file's path and on the frames that still decode.
    std::function<Expected(const std::string&path, std::uint64_t decodable)> inspect, process, playback, embed;
    // Left out of a row it is false; the test then passes 0 as `decodable` without trying to
    // decode the file.
    bool holdsDecodableAudio = false; // the lenient read finds frames
};

Expected ok() { return {}; }
Expected fatal(std::string message) { return {1, std::move(message), true}; }
Expected fatalStartingWith(std::string message) { return {1, std::move(message), true, true}; }
// Exit code 0 with a non-fatal error event: the command reports the damage and still finishes.
Expected warning(std::string message) { return {0, std::move(message), false}; }

std::string secondsText(std::uint64_t frames) {
    // Rounds to whole milliseconds before formatting: 204800 frames are 4.26666... s, which
    // becomes 4.267.
    return tolvek::text::swiftText(std::round(static_cast<double>(frames) / 48000.0 * 1000.0) / 1000.0);
}

// The rows are positional: name, make, inspect, process, playback, embed, then the decodable flag.
// The lambdas first defined here are answers that several rows share.
std::vector<DamagedFile> damagedFiles() {
    const auto notFlacOrWav = [](const std::string& path, std::uint64_t) {
        return fatal("inspect failed during open " + path + ": not a FLAC or WAV audio file");
    };
    const auto notAudio = [](const std::string& path, std::uint64_t) {
        return fatal("Cannot read system.flac: " + path + ": not an audio file this program reads (FLAC or WAV)");
    };
    // The damaged file plays as the microphone track.
    const auto unplayable = [](const std::string& cause) {
        // Two steps: the cause is fixed in the table, the path is filled in by the test. The
        // leading "decode" is the event's kind, which the test joins to the message with ": "
        // before comparing.
        return [cause](const std::string& path, std::uint64_t) {
            return Expected{1, "decode: Unplayable mic audio: " + path + ": " + cause, true};
        };
    };
    const auto noBlockDecodes = unplayable("not one block decodes (bytes that are no FLAC audio)");
    const auto damagedAtStart = [](const std::string& path, std::uint64_t) {
        return fatalStartingWith("inspect failed during read at frame 0: " + path + " is damaged there: ");
    };
    const auto embedsNothing = [](const std::string& path, std::uint64_t) {
        return fatal("Unexpected end of audio at frame 0: " + path + " is damaged there (bytes that are no FLAC audio)");
    };
    const auto fine = [](const std::string&, std::uint64_t) { return ok(); };
    const auto noFramesAtStart = [](const std::string&, std::uint64_t) {
        // Only a warning, because the microphone track is still there to transcribe.
        return warning("system does not decode at all (damaged file); not transcribed");
    };
    const auto notAFile = [](const std::string& what) {
        // One cause in two wordings: the first is what inspect says, the second is shared by
        // process and embed.
        return std::make_pair(
            [what](const std::string& path, std::uint64_t) { return fatal("inspect failed during open " + path + ": " + what); },
            [what](const std::string& path, std::uint64_t) {
                return fatal("Cannot read system.flac: " + path + ": cannot open: " + what);
            });
    };
    // A blocking open of a pipe for reading waits for a writer, and the test never provides one,
    // so these answers must come without such an open.
    const auto [pipeInspect, pipeRead] = notAFile("a named pipe, not a file");
    const auto [folderInspect, folderRead] = notAFile("a folder, not a file");

    return {
        {"truncated to half, the header still declaring the whole",
         [](const fs::path& f) { writeBytes(f, goodTrackBytes().substr(0, goodTrackBytes().size() / 2)); },
         [](const std::string&, std::uint64_t decodable) {
             // Where a cut at half the bytes falls in the audio depends on how well each part
             // compressed, so the frame number is the count measured on the file.
             return fatalStartingWith("inspect failed during read at frame " + std::to_string(decodable) + ": ");
         },
         [](const std::string&, std::uint64_t decodable) {
             return warning("system ends early at " + secondsText(decodable) + " s (damaged file); transcribed up to there");
         },
         fine,
         [](const std::string& path, std::uint64_t decodable) {
             return fatalStartingWith("Unexpected end of audio at frame " + std::to_string(decodable) + ": " + path);
         },
         true},
        {"a valid header, then garbage",
         [](const fs::path& f) { writeBytes(f, goodTrackBytes().substr(0, audioStart(goodTrackBytes())) + garbage(400 * 1024)); },
         damagedAtStart, noFramesAtStart, noBlockDecodes, embedsNothing},
        {"a header declaring no length, then garbage",
         [](const fs::path& f) {
             // The same bytes as in the row above; with the length cleared, the answers must stay
             // the same.
             writeBytes(f, goodTrackBytes().substr(0, audioStart(goodTrackBytes())) + garbage(400 * 1024));
             clearDeclaredLength(f);
         },
         damagedAtStart, noFramesAtStart, noBlockDecodes, embedsNothing},
        {"a stream of 0 frames",
         [](const fs::path& f) {
             // Finished without a write, so the file has a header and no audio. That is a sound
             // file to inspect, which reports 0 frames, but the other three commands refuse it.
             tolvek::media::FlacWriter writer(f.string(), {48000, 1, 24, 5});
             writer.finish();
         },
         fine,
         [](const std::string& path, std::uint64_t) { return fatal("Cannot read system.flac: Unsupported audio length: " + path); },
         [](const std::string& path, std::uint64_t) {
             return Expected{1, "decode: Empty mic audio: " + path + ": no audio frames", true};
         },
         [](const std::string& path, std::uint64_t) { return fatal("Cannot read system.flac: Unsupported audio length: " + path); }},
        {"2 GiB of zeros",
         [](const fs::path& f) {
             writeBytes(f, "");
             // Growing the empty file yields zeros without writing them out. The cast matters: 2
             // << 30 does not fit a 32-bit int.
             fs::resize_file(f, std::uintmax_t{2} << 30);
         },
         notFlacOrWav, notAudio, unplayable("not a FLAC or WAV audio file"), notAudio},
        {"a whole track, then 2 GiB of zeros",
         [](const fs::path& f) {
             // Bytes after the last block are not damage: all four commands succeed, and inspect
             // must still report just the frames that decode.
             writeBytes(f, goodTrackBytes());
             fs::resize_file(f, std::uintmax_t{2} << 30);
         },
         fine, fine, fine, fine, true},
        // One block in the middle no longer decodes; the rest of the recording is there.
        {"a damaged block in the middle",
         [](const fs::path& f) {
             std::string bytes = goodTrackBytes();
             const auto blocks = tolvek::testing::flacBlockHeaders(bytes, audioStart(bytes));
             // Makes sure that block 50 exists, with blocks to spare after it.
             ASSERT_GT(blocks.size(), 60u);
             // One flipped bit is enough, as each FLAC frame carries a checksum. Blocks count from
             // 0, so 50 blocks of 4096 frames come before this one: the damage starts at frame
             // 204800, or 4.267 s.
             bytes[blocks[50] + 200] ^= 0x10;
             writeBytes(f, bytes);
         },
         [](const std::string& path, std::uint64_t) {
             return fatalStartingWith("inspect failed during read at frame 204800: " + path + " is damaged there: ");
         },
         [](const std::string&, std::uint64_t) {
             // Says "is damaged at", not "ends early": the audio after the bad block is still
             // used. What follows the parenthesis is left open by the prefix match.
             return Expected{0, "system is damaged at 4.267 s (", false, true};
         },
         fine, fine, true},
        {"cut by a crash before its header was finished",
         [](const fs::path& f) {
             // Unlike the file cut to half, this one declares no length, so there is nothing to
             // fall short of and every command takes what decodes as the whole track.
             writeBytes(f, goodTrackBytes().substr(0, goodTrackBytes().size() * 3 / 5));
             clearDeclaredLength(f);
         },
         fine, fine, fine, fine, true},
        {"a named pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, pipeInspect, pipeRead,
         unplayable("a named pipe, not a file"), pipeRead},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, folderInspect, folderRead, unplayable("a folder, not a file"),
         folderRead},
        {"text named .flac", [](const fs::path& f) { writeBytes(f, "meeting notes, not audio\n"); }, notFlacOrWav, notAudio,
         unplayable("not a FLAC or WAV audio file"), notAudio},
        // A header that overstates the length by a few frames: only inspect, which measures
        // the file against its header, fails; process says so and goes on; embed goes on.
        {"a header declaring 8 frames more than the file holds",
         [](const fs::path& f) {
             std::string bytes = goodTrackBytes();
             // Offset 8 skips the marker and the first block's header; byte 17 of that block is
             // the lowest byte of the declared frame count. It is 0x00 here, so adding 8 carries
             // nothing into the next byte and gives 480008.
             bytes[8 + 17] = static_cast<char>(static_cast<unsigned char>(bytes[8 + 17]) + 8); // 480000 ends in 0x00
             writeBytes(f, bytes);
         },
         [](const std::string& path, std::uint64_t) {
             return fatal("inspect failed during read at frame 480000: " + path +
                          " ends there, before the 480008 frames its header declares");
         },
         [](const std::string&, std::uint64_t) {
             return warning("system ends early at " + secondsText(trackFrames) + " s (damaged file); transcribed up to there");
         },
         fine, fine, true},
        // The first block no longer decodes: it is silence, and the rest keeps its time.
        {"a damaged first block",
         [](const fs::path& f) {
             std::string bytes = goodTrackBytes();
             // The same bit flip as in the middle-block case, now 200 bytes into the first block.
             // inspect stops at frame 0, while the other commands carry on.
             bytes[audioStart(bytes) + 200] ^= 0x10;
             writeBytes(f, bytes);
         },
         damagedAtStart,
         [](const std::string&, std::uint64_t) {
             return Expected{0, "system is damaged at " + secondsText(0) + " s (", false, true};
         },
         fine, fine, true},
        // A tagger's ID3v2 tag before the stream: the file is a sound FLAC file all the same.
        {"a whole track after an ID3v2 tag",
         [](const fs::path& f) { writeBytes(f, tolvek::testing::id3Tag(16 * 1024) + goodTrackBytes()); }, fine, fine, fine, fine,
         true},
        // Tags the reference decoder stops at: one with a footer, after another one.
        {"a whole track after two ID3v2 tags, the second with a footer",
         [](const fs::path& f) {
             // A footer adds 10 bytes that the tag's size field does not count, so a reader that
             // skips by the size alone lands short of the next part.
             writeBytes(f, tolvek::testing::id3Tag(100) + tolvek::testing::id3TagWithFooter("Weekly meeting") + goodTrackBytes());
         },
         fine, fine, fine, fine, true},
    };
}

// One shape for all four commands, so they can share the checks. `err` is only context for failure
// messages: standard error for core runs, the first event for playback.
struct Answer {
    int exitCode = -1;
    std::vector<json> events;
    std::string err;
    double seconds = 0;
};

template <typename Run>
Answer timed(Run&& run) {
    // Measures the whole run, process start included, on a clock that changes of the system time
    // do not move.
    const auto start = std::chrono::steady_clock::now();
    Answer answer = run();
    answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
}

Answer core(const std::vector<std::string>& arguments, const std::string& input = {}) {
    const auto run = tolvekCore(arguments, input);
    // parseSorted also checks that every output line is JSON with sorted keys, so each run through
    // here tests that too.
    return {run.exitCode, parseSorted(run.lines), run.err};
}

// The answer's one error (or none) against what was expected.
void expectAnswer(const Answer& answer, const Expected& expected) {
    EXPECT_EQ(answer.exitCode, expected.exitCode) << answer.err;
    const auto errors = errorsOf(answer.events);
    // No expected error means no error event at all, so an unexpected warning fails the case as
    // well.
    if (expected.error.empty()) {
        EXPECT_EQ(errors, std::vector<json>{});
        return;
    }
    // An ASSERT, because the lines below read errors[0].
    ASSERT_EQ(errors.size(), 1u) << json(answer.events).dump();
    EXPECT_EQ(errors[0]["fatal"], expected.fatal);
    const std::string message = errors[0]["message"];
    // rfind from position 0 can match only at the very start, which makes it a starts-with test.
    if (expected.prefix) EXPECT_EQ(message.rfind(expected.error, 0), 0u) << message;
    else EXPECT_EQ(message, expected.error);
}

} // namespace

TEST(DamagedTrackCommands, EveryCommandTellsTheAudioThereFromADamagedFile) {
    tolvek::testing::TempDir scenarioDir;
    const std::string scenario = scenarioDir.file("speakers.json");
    // The temporary stream is closed at the end of this statement, so the scenario is complete on
    // disk before a child process reads it.
    std::ofstream(scenario) << R"({"devices": [{"uid": "speakers", "name": "Speakers", "ioFrames": 480,
        "output": {"rate": 48000, "channels": 2, "sample": "float32", "interleaved": true}}], "defaultOutput": "speakers"})";
    // Rendered once and written into every case's folder; its word count is what process must
    // reach whatever happened to the other track.
    const Track mic = renderTrack({{2, 1.0, 9.0}}, trackSeconds, 1000);

    for (const DamagedFile& c : damagedFiles()) {
        SCOPED_TRACE(c.name);
        tolvek::testing::TempDir dir;
        const fs::path folder = dir.path();
        const fs::path goodMic = folder / "mic.flac", damaged = folder / "system.flac";
        writeFlac(goodMic, mic.samples);
        c.make(damaged);
        const std::string path = damaged.string();
        const std::uint64_t decodable = c.holdsDecodableAudio ? tolvek::testing::decodableFrames(path) : 0;
        if (c.holdsDecodableAudio) {
            // More than one second and no more than the whole recording: guards the table itself,
            // so that a row claiming audio really has some. A failure here ends the test, not just
            // this case.
            ASSERT_GT(decodable, 48000u);
            ASSERT_LE(decodable, trackFrames);
        }

        const Answer inspected = timed([&] { return core({"inspect", path}); });
        {
            SCOPED_TRACE("inspect");
            expectAnswer(inspected, c.inspect(path, decodable));
            if (inspected.exitCode == 0) {
                ASSERT_EQ(inspected.events.size(), 1u);
                // The file's length: what its header declares, or what decodes without one.
                EXPECT_EQ(inspected.events[0]["frames"], c.holdsDecodableAudio ? decodable : 0u);
            }
        }

        const Answer processed = timed([&] { return core({"process", folder.string()}); });
        {
            SCOPED_TRACE("process");
            expectAnswer(processed, c.process(path, decodable));
            if (processed.exitCode == 0) {
                // A run with exit code 0 must finish with "done"; the segments are counted from
                // the events before it.
                const json& done = processed.events.back();
                ASSERT_EQ(done["event"], "done");
                EXPECT_EQ(done["skipped_tracks"], json::array()) << "a damaged track is no empty one";
                std::size_t micWords = 0, systemWords = 0;
                for (const auto& e : processed.events) {
                    if (e["event"] != "segment") continue;
                    (e["track"] == "mic" ? micWords : systemWords) += e["words"].size();
                }
                EXPECT_EQ(micWords, mic.words.size()) << "the good track is transcribed whole";
                // Part of the words may be lost with the damage, so the test asks for some, not
                // for an exact number. Without decodable audio there must be none.
                if (!c.holdsDecodableAudio) EXPECT_EQ(systemWords, 0u);
                else EXPECT_GT(systemWords, 0u);
            }
        }

        // The damaged file plays as the microphone track; a playback that starts ends with
        // its input.
        const Answer played = timed([&] {
            tolvek::engine::testing::PlaybackProcess playback({"--mic", path, "--system", goodMic.string()},
                                                              {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", scenario}});
            // Waits for the first event, ready or error, before closing the input, so that closing
            // cannot overtake the answer being tested.
            const json first = playback.next(60);
            playback.closeInput();
            const int status = playback.finish();
            return Answer{status, playback.lines, first.dump()};
        });
        {
            SCOPED_TRACE("playback");
            const Expected expected = c.playback(path, decodable);
            EXPECT_EQ(played.exitCode, expected.exitCode) << played.err;
            // An ASSERT, because front() and back() below need at least one event.
            ASSERT_FALSE(played.events.empty()) << played.err;
            const json& first = played.events.front();
            if (expected.error.empty()) {
                EXPECT_EQ(first["event"], "playback_ready") << first;
            } else {
                EXPECT_EQ(first["event"], "playback_error") << first;
                // Joins kind and message so that both are checked against one expected string; the
                // defaults keep a missing member from throwing.
                EXPECT_EQ(first.value("kind", "") + ": " + first.value("message", ""), expected.error);
            }
            // Holds for both outcomes: a failed start must also end with the closing event.
            EXPECT_EQ(played.events.back()["event"], "playback_closed");
        }

        const Answer embedded = timed([&] {
            // The segment from 0.5 to 4.5 s reaches past 4.267 s, so the middle-block case has
            // embed read across the damage. The newline is a separate literal because a raw string
            // would keep "\n" as two characters.
            return core({"embed", path}, R"({"segments": [{"segment_id": 1, "start": 0.5, "end": 4.5}]})"
                                         "\n");
        });
        {
            SCOPED_TRACE("embed");
            expectAnswer(embedded, c.embed(path, decodable));
            if (embedded.exitCode == 0) {
                EXPECT_EQ(embedded.events.back()["event"], "embeddings_done");
            }
        }
        // The times are printed for the reader and not checked against a limit.
        std::printf("[ figures  ] %s: inspect %.2f s, process %.2f s, playback %.2f s, embed %.2f s\n", c.name.c_str(),
                    inspected.seconds, processed.seconds, played.seconds, embedded.seconds);
    }
}
