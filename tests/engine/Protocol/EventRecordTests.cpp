/*
 * Pins the exact JSON text that protocol records encode to, so that a changed key, key order or
 * number format fails a test. encodedRecords() encodes sample records into named lines,
 * goldenLines() reads the expected lines from event-lines.json, and the first test matches the two
 * sets by name in both directions. The constants and playbackState() feed values into the rows, so
 * a change there can alter several golden lines at once. The remaining tests need no golden file:
 * they cover numbers JSON cannot hold, text that is not valid UTF-8, and equality between records.
 */
#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/ProcessingEvents.h"
#include "engine/Protocol/RecordingEvents.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Records are built with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>

using namespace tolvek::protocol;

namespace {

// A record encoded, under the name of its expected line in event-lines.json.
struct Encoded {
    // Must equal the "name" of one row in the golden file and be unique within the table. The rows
    // pass string literals, so the pointer stays valid after the table has been returned.
    const char* name;
    // The encoder's output as it came, compared as text and not parsed again.
    std::string line;
};

// The output device with its data source fields filled in, used by the "started" row. Its
// counterpart below leaves them out, so between them the golden lines cover both forms.
const OutputDeviceInfo speakers{.uid = "BuiltInSpeakerDevice",
                                .name = "MacBook Pro Speakers",
                                .transport = "built-in",
                                .dataSourceID = 1769173099u,
                                .dataSourceName = "Internal Speakers"};
// No data source is given here, so the rows that use this device show how an output device without
// one is encoded.
const OutputDeviceInfo headphones{.uid = "usb-1", .name = "Headset", .transport = "usb"};
// The source rate (44100) differs from the tap and aggregate rates (48000), so a mix-up between
// them changes the text. The buffer counts agree with each other: 2 main device buffers and 1 tap
// buffer make the 3 aggregate ones, and counted from zero the first tap buffer comes at 2.
const TapDiagnostics tap{.tapReportedRate = 48000,
                         .tapReportedChannels = 2,
                         .aggregateRate = 48000,
                         .sourceRate = 44100,
                         .sourceChannels = 2,
                         .sourceInterleaved = true,
                         .aggregateInputBuffers = 3,
                         .mainDeviceInputBuffers = 2,
                         .firstTapBuffer = 2,
                         .tapBuffers = 1};

// Builds the one state that the playback_ready, playback_ack and playback_state rows share, so
// their golden lines differ only in the wrapping record and in the preview. Passing std::nullopt
// gives a state without a preview window. The non-finite test uses it too, to place a bad number
// deep inside a record.
PlaybackState playbackState(std::optional<PlaybackWindow> preview) {
    // The requested rate stays 1.5 while the effective rate is 0, as suits a paused transport, so
    // the two cannot be swapped unnoticed; the unequal mute flags do the same for the tracks.
    // Fractions such as 12.5 and 1800.25 are exact in binary, which keeps rounding out of the
    // expected text.
    return PlaybackState{.seq = 7,
                         .lastId = 3,
                         .sourceS = 12.5,
                         .durationS = 1800.25,
                         .requestedRate = 1.5,
                         .effectiveRate = 0,
                         .transport = "paused",
                         .preview = preview,
                         .muted = PlaybackMuted{.mic = true, .system = false}};
}

// Encodes while the table is being built, so an exception from one record ends the whole test
// instead of failing a single row. A new row needs a golden line of the same name. Designated
// initializers must follow the order in which the fields are declared, so reordering a record's
// fields can stop this function from compiling.
std::vector<Encoded> encodedRecords() {
    // Several values probe number and byte handling. The segment id 9007199254740993 is 2^53 + 1,
    // which a double cannot hold: passed through one, it would end in 992. The float 0.1f widened
    // to double is about 0.10000000149, so its golden line fixes how floats are printed. The icon
    // bytes 0x89 and 0xFF are not valid UTF-8 here, so they cannot stand in JSON as plain text.
    // Paired rows, such as "progress" and "progress with stage only", encode one record type with
    // and without its optional fields.
    std::vector<Encoded> table = {
        // Frame records
        {"error without kind", EventCoding::line(ErrorEvent("Could not read embedding request", true))},
        {"error with kind", EventCoding::line(ErrorEvent("hub said 404", true, ModelDownloadFailureKind::notFound))},
        {"version", EventCoding::line(VersionEvent{.version = "0.5.5", .commit = "5c0b322f"})},

        // Recording
        {"started",
         EventCoding::line(StartedEvent{.out = "/Users/a/Meetings/2025-03-04 Standup",
                                        .micDevice = "USB Mic",
                                        .micDeviceUid = "AppleUSBAudioEngine:1",
                                        .micDeviceTransport = "usb",
                                        .micSkipped = {MicSkipped{.uid = "gone", .reason = "not_connected"},
                                                       MicSkipped{.uid = "bt", .name = "AirPods", .reason = "start_failed: busy"}},
                                        .systemMainDevice = "MacBook Pro Speakers",
                                        .systemMainDeviceUid = "BuiltInSpeakerDevice",
                                        .outputDevice = speakers,
                                        .startedAt = "2025-03-04T09:15:02.481Z",
                                        .systemTap = tap})},
        {"started without microphone", EventCoding::line(StartedEvent{.out = "/m",
                                                                      .micDevice = "none",
                                                                      .micDeviceUid = "",
                                                                      .micDeviceTransport = "other",
                                                                      .systemMainDevice = "S",
                                                                      .systemMainDeviceUid = "s",
                                                                      .outputDevice = headphones,
                                                                      .startedAt = "2025-03-04T09:15:02.000Z",
                                                                      .systemTap = tap})},
        {"stopped", EventCoding::line(StoppedEvent{.durationS = 61.75,
                                                   .pausedS = 5,
                                                   .mic = "/m/mic.flac",
                                                   .system = "/m/system.flac",
                                                   .micFramesWritten = 2964000,
                                                   .systemFramesWritten = 0,
                                                   .micBytes = 1234567,
                                                   .systemBytes = 0})},
        {"level", EventCoding::line(LevelEvent{.micDbfs = -23.5, .systemDbfs = -160})},
        {"paused", EventCoding::line(PausedEvent{})},
        {"resumed", EventCoding::line(ResumedEvent{})},
        {"track_health", EventCoding::line(TrackHealthEvent{.mic = TrackHealth::silent, .system = TrackHealth::noBuffers})},
        {"tap_rebuilt", EventCoding::line(TapRebuiltEvent{.reason = "no_first_buffer_3s"})},
        {"tap_format",
         EventCoding::line(TapFormatEvent{.reason = "rebuild_device_change", .systemMainDevice = "Headset", .systemTap = tap})},
        {"mic_attaching", EventCoding::line(MicAttachingEvent{.device = "USB Mic", .uid = "usb-mic"})},
        {"mic_changed",
         EventCoding::line(MicChangedEvent{
             .reason = "user", .micDevice = "Built-in Microphone", .micDeviceUid = "BuiltInMic", .micDeviceTransport = "built-in"})},
        {"output_route_changed", EventCoding::line(OutputRouteChangedEvent{.outputDevice = headphones, .trackOffsetS = 12.5})},
        {"scratch_entry", EventCoding::line(ScratchEntryEvent{.id = "m-42", .locked = false, .holdsAudio = true})},
        {"settled", EventCoding::line(SettledEvent{.id = "m-42", .moved = {"system.flac", "mic.flac"}, .failed = 1})},
        {"settled while locked", EventCoding::line(SettledEvent{.id = "m-43", .locked = true})},

        // Processing and models
        {"progress", EventCoding::line(ProgressEvent{.stage = "models",
                                                     .fraction = 0.25,
                                                     .message = "Downloading speech model",
                                                     .phase = "downloading",
                                                     .modelId = "Drevani/parakeet-tdt-0.6b-v3-coreml"})},
        {"progress with stage only", EventCoding::line(ProgressEvent{.stage = "transcribe"})},
        {"mic segment", EventCoding::line(SegmentEvent{.track = "mic",
                                                       .start = 1.5,
                                                       .end = 2.75,
                                                       .channel = true,
                                                       .text = "hello there",
                                                       .words = {Word{"hello", 1.5, 2}, Word{"there", 2.0625, 2.75}},
                                                       .micRmsDbfs = -30.5})},
        {"system segment with label and embedding",
         EventCoding::line(SegmentEvent{.track = "system",
                                        .start = 0,
                                        .end = 3,
                                        .diarLabel = "S1",
                                        .text = "",
                                        .embedding = std::vector<float>{0.5f, -0.25f, 0.07071068f}})},
        {"done", EventCoding::line(DoneEvent{.segments = 12,
                                             .modelIdAsr = "Drevani/parakeet-tdt-0.6b-v3-coreml",
                                             .modelIdDiar = "Drevani/speaker-diarization-coreml/offline",
                                             .modelIdEmbedding = "wespeaker",
                                             .durationS = 3600.5,
                                             .orphanWords = 2,
                                             .unembeddedSegments = 1,
                                             .absorbedLabels = 3,
                                             .skippedTracks = {"mic"}})},
        {"embedding", EventCoding::line(EmbeddingEvent{
                          .segmentId = 9007199254740993, .start = 3.5, .end = 9, .embedding = {1.0f, 0.1f, 16777216.0f}})},
        {"embeddings_done",
         EventCoding::line(EmbeddingsDoneEvent{
             .modelIdEmbedding = "wespeaker", .embeddedSegments = 4, .skippedSegments = 2, .unembeddedSegments = 1})},
        {"model_ready", EventCoding::line(ModelReadyEvent{.id = "asr"})},
        {"models_ready", EventCoding::line(ModelsReadyEvent{.modelIdAsr = "a", .modelIdDiar = "d"})},
        {"models_status",
         EventCoding::line(ModelsStatusEvent{
             .models = {ModelStatus{
                            .id = "asr", .name = "Parakeet TDT v3 (speech)", .present = true, .bytes = 482000000, .path = "/c/asr"},
                        ModelStatus{.id = "diarizer", .name = "Offline diarization (speakers)", .path = "/c/diarizer"}}})},

        // Permissions, mute, watch
        {"permissions",
         EventCoding::line(PermissionsEvent{.microphone = PermissionState::notAsked, .systemAudio = PermissionState::granted})},
        {"mic_mute_state available",
         EventCoding::line(MicMuteStateEvent{MicMuteState::available("BuiltInMic", "Built-in Microphone", true)})},
        {"mic_mute_state unavailable",
         EventCoding::line(MicMuteStateEvent{MicMuteState::unavailable("", "", MicMuteUnavailableReason::noInput)})},
        {"mic_active", EventCoding::line(MicActiveEvent{
                           .bundleId = "us.zoom.Zoom", .processBundleId = "us.zoom.Zoom.helper", .appName = "Zoom", .pid = 4242})},
        {"mic_active without optional names", EventCoding::line(MicActiveEvent{.bundleId = "pid 17", .pid = 17})},
        {"mic_inactive", EventCoding::line(MicInactiveEvent{.bundleId = "com.slack.Slack", .pid = -1})},

        // Icons, devices, outputs, inspect
        {"app_icon found", EventCoding::line(AppIconEvent("org.mozilla.firefox", AppIconEvent::Status::found,
                                                          std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0xFF}))},
        {"app_icon missing", EventCoding::line(AppIconEvent("com.example.none", AppIconEvent::Status::missing, std::nullopt))},
        {"device", EventCoding::line(DeviceInfo{.uid = "BuiltInMic",
                                                .name = "Built-in Microphone",
                                                .transport = "built-in",
                                                .isDefaultInput = true,
                                                .inputChannels = 1,
                                                .dataSourceID = 1768778083u,
                                                .dataSourceName = "Internal Microphone"})},
        {"device without data source", EventCoding::line(DeviceInfo{.uid = "agg",
                                                                    .name = "Aggregate",
                                                                    .transport = "aggregate",
                                                                    .isAggregate = true,
                                                                    .isPrivate = true,
                                                                    .outputChannels = 2})},
        {"default_output",
         EventCoding::line(DefaultOutputEvent{.name = "Speakers", .uid = "spk", .transport = "built-in", .sampleRate = 44100})},
        {"output_routing without bundle id",
         EventCoding::line(OutputRoutingEvent{.pid = 99,
                                              .runningOutput = true,
                                              .devices = {OutputRoutingEvent::Device{"Speakers", "spk", "built-in"}},
                                              .onDefaultOutput = true})},
        {"output_routing", EventCoding::line(OutputRoutingEvent{.bundleId = "com.google.Chrome", .pid = 5})},
        {"inspect result has no event key", EventCoding::line(InspectResult{.file = "/m/mic.flac",
                                                                            .durationS = 2.5,
                                                                            .sampleRate = 48000,
                                                                            .channels = 1,
                                                                            .bitDepth = 16,
                                                                            .frames = 120000,
                                                                            .peakDbfs = -0.5,
                                                                            .rmsDbfs = -20.25})},

        // Playback
        {"playback_ready with preview",
         EventCoding::line(PlaybackReady{.durationS = 1800.25, .state = playbackState(PlaybackWindow{.start = 10, .end = 14.5})})},
        {"playback_ack", EventCoding::line(PlaybackAck{.id = 3, .state = playbackState(std::nullopt)})},
        {"playback_state is flat", EventCoding::line(PlaybackPublication{.state = playbackState(std::nullopt)})},
        {"playback_error without id",
         EventCoding::line(PlaybackError{.kind = "decode", .message = "cannot decode /m/mic.flac", .fatal = true})},
        {"playback_error with id", EventCoding::line(PlaybackError{.id = 12, .kind = "protocol", .message = "bad op"})},
        {"playback_closed", EventCoding::line(PlaybackClosed{})},
    };
    // The order of the rows carries no meaning, because the test looks each one up by name.
    return table;
}

// The expected lines by name; the pages' tests read the same file.
std::map<std::string, std::string> goldenLines() {
    // Read at run time from the source tree, so the result does not depend on the directory the
    // tests are started from.
    std::ifstream in(tolvek::testing::sourceDir() + "/tests/engine/Protocol/event-lines.json");
    // A file that could not be opened reads as empty input, on which parse throws; the calling
    // test then fails instead of running on without golden lines.
    const nlohmann::json table = nlohmann::json::parse(in);
    std::map<std::string, std::string> lines;
    // at() throws when a key is missing, whereas operator[] on a const json object requires the
    // key to exist. A malformed golden file therefore ends the test with an exception.
    for (const auto& row : table.at("lines")) {
        // emplace leaves the map alone when the name is already there, so the first of two equal
        // names wins and the second is only reported.
        const bool added = lines.emplace(row.at("name").get<std::string>(), row.at("line").get<std::string>()).second;
        // An ASSERT macro would not compile here, since it returns without a value and this
        // function returns a map. The failure counts against the test that called the function.
        EXPECT_TRUE(added) << "two golden lines named " << row.at("name");
    }
    return lines;
}

} // namespace

// Checks three things: names are unique, each record's text equals its golden line, and no golden
// line is left without a record. Mismatches are non-fatal, so one run lists them all.
TEST(EventRecords, EncodeToTheirGoldenLines) {
    const std::map<std::string, std::string> golden = goldenLines();
    // Stops at once on an empty list, which would otherwise give one failure for every record.
    ASSERT_FALSE(golden.empty());
    // Collects the record names for two uses: to catch duplicates during the loop and to find
    // golden lines without a record after it.
    std::set<std::string> encoded;
    for (const auto& record : encodedRecords()) {
        // The name goes in before the lookup, so it is noted even if the golden line is missing. A
        // repeated name is reported, yet its line is still compared.
        EXPECT_TRUE(encoded.insert(record.name).second) << "two records named " << record.name;
        const auto expected = golden.find(record.name);
        // Without this branch the comparison below would dereference the end iterator. Going on to
        // the next record keeps the other rows checked.
        if (expected == golden.end()) {
            ADD_FAILURE() << record.name << " has no golden line";
            continue;
        }
        // Compares plain text, so key order, spacing and number format all count. Parsing the
        // golden file has already removed the escapes that the expected line needs as a JSON
        // string, so both sides hold the line as it is sent.
        EXPECT_EQ(record.line, expected->second) << record.name;
    }
    // Every golden line is also checked against the pages: none may lack its record here.
    for (const auto& [name, line] : golden) EXPECT_TRUE(encoded.count(name)) << name << " is encoded by no record";
}

// JSON has no notation for NaN or infinity, and nlohmann's own dump would write null for them. The
// encoder has to throw instead, wherever in the record the number sits, so the cases go from a
// top-level field to a nested one.
TEST(EventRecords, NonFiniteValueFailsTheWholeEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(EventCoding::line(LevelEvent{.micDbfs = inf}), JsonEncodingError);
    // The NaN follows a finite element, so looking at the first one alone would miss it.
    EXPECT_THROW(EventCoding::line(EmbeddingEvent{.embedding = {0.5f, nan}}), JsonEncodingError);
    // Covers negative infinity, and a vector held in an optional field.
    EXPECT_THROW(EventCoding::line(SegmentEvent{.track = "system", .embedding = std::vector<float>{-INFINITY}}), JsonEncodingError);
    // The bad number lies three levels down, in state, then preview, then end, while start is a
    // valid 0.
    EXPECT_THROW(EventCoding::line(PlaybackPublication{.state = playbackState(PlaybackWindow{.start = 0, .end = NAN})}),
                 JsonEncodingError);
}

// Text taken from devices and paths may hold any bytes, yet the line must be valid JSON. Bytes
// that are not UTF-8 are replaced, and escapes appear only for quotes and control characters here.
TEST(EventRecords, TextFromOutsideIsRepairedAndEscapedOnlyWhereJsonRequires) {
    // A device name with a stray Latin-1 byte, a path with slashes, quotes, a tab and a
    // control character.
    MicAttachingEvent event{.device = "Caf\xE9 Mic", .uid = "a/b \"q\"\t\x01\n"};
    EXPECT_EQ(EventCoding::line(event),
              "{\"device\":\"Caf\xEF\xBF\xBD Mic\",\"event\":\"mic_attaching\",\"uid\":\"a/b \\\"q\\\"\\t\\u0001\\n\"}");
}

// Each unequal pair differs in a single respect, so a comparison that skipped that part would fail
// here.
TEST(EventRecords, EqualityIsFieldByField) {
    EXPECT_EQ(MicMuteState::available("u", "n", true), MicMuteState::available("u", "n", true));
    EXPECT_NE(MicMuteState::available("u", "n", true), MicMuteState::available("u", "n", false));
    // The uid and name match, so only the available or unavailable side of the state tells these
    // two apart.
    EXPECT_NE(MicMuteState::available("u", "n", false), MicMuteState::unavailable("u", "n", MicMuteUnavailableReason::notSettable));
    EXPECT_NE((TrackHealthEvent{.mic = TrackHealth::ok}), (TrackHealthEvent{.mic = TrackHealth::silent}));
    // A name that was not given is not the same as an empty one. The extra parentheses are needed
    // because the preprocessor would split the macro's arguments at the commas inside the braces.
    EXPECT_NE((MicSkipped{.uid = "a", .reason = "x"}), (MicSkipped{.uid = "a", .name = "", .reason = "x"}));
}
