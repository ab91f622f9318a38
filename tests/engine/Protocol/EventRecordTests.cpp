#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/ProcessingEvents.h"
#include "engine/Protocol/RecordingEvents.h"

#include <gtest/gtest.h>

// Records are built with designated initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>
#include <limits>

using namespace tolvek::protocol;

namespace {

struct Golden {
    const char* name;
    std::string line;
    std::string expected;
};

const OutputDeviceInfo speakers{.uid = "BuiltInSpeakerDevice", .name = "MacBook Pro Speakers", .transport = "built-in",
                                .dataSourceID = 1769173099u, .dataSourceName = "Internal Speakers"};
const OutputDeviceInfo headphones{.uid = "usb-1", .name = "Headset", .transport = "usb"};
const TapDiagnostics tap{.tapReportedRate = 48000, .tapReportedChannels = 2, .aggregateRate = 48000,
                         .sourceRate = 44100, .sourceChannels = 2, .sourceInterleaved = true,
                         .aggregateInputBuffers = 3, .mainDeviceInputBuffers = 2, .firstTapBuffer = 2, .tapBuffers = 1};
const char* tapJson = R"({"aggregate_input_buffers":3,"aggregate_rate":48000,"first_tap_buffer":2,)"
                      R"("main_device_input_buffers":2,"source_channels":2,"source_interleaved":true,"source_rate":44100,)"
                      R"("tap_buffers":1,"tap_reported_channels":2,"tap_reported_rate":48000})";

PlaybackState playbackState(std::optional<PlaybackWindow> preview) {
    return PlaybackState{.seq = 7, .lastId = 3, .sourceS = 12.5, .durationS = 1800.25, .requestedRate = 1.5,
                         .effectiveRate = 0, .transport = "paused", .preview = preview,
                         .muted = PlaybackMuted{.mic = true, .system = false}};
}
const char* stateKeys = R"("duration_s":1800.25,"effective_rate":0,"last_id":3,"muted":{"mic":true,"system":false},)";

std::vector<Golden> goldenLines() {
    using L = std::string;
    std::vector<Golden> table = {
        // Frame records
        {"error without kind", EventCoding::line(ErrorEvent("Could not read embedding request", true)),
         R"({"event":"error","fatal":true,"message":"Could not read embedding request"})"},
        {"error with kind", EventCoding::line(ErrorEvent("hub said 404", true, ModelDownloadFailureKind::notFound)),
         R"({"event":"error","fatal":true,"kind":"notFound","message":"hub said 404"})"},
        {"version", EventCoding::line(VersionEvent{.version = "0.5.5", .commit = "5c0b322f"}),
         R"({"commit":"5c0b322f","event":"version","version":"0.5.5"})"},

        // Recording
        {"started",
         EventCoding::line(StartedEvent{
             .out = "/Users/a/Meetings/2025-03-04 Standup",
             .micDevice = "USB Mic",
             .micDeviceUid = "AppleUSBAudioEngine:1",
             .micDeviceTransport = "usb",
             .micSkipped = {MicSkipped{.uid = "gone", .reason = "not_connected"},
                            MicSkipped{.uid = "bt", .name = "AirPods", .reason = "start_failed: busy"}},
             .systemMainDevice = "MacBook Pro Speakers",
             .systemMainDeviceUid = "BuiltInSpeakerDevice",
             .outputDevice = speakers,
             .startedAt = "2025-03-04T09:15:02.481Z",
             .systemTap = tap}),
         L(R"({"event":"started","mic_device":"USB Mic","mic_device_transport":"usb","mic_device_uid":"AppleUSBAudioEngine:1",)")
             + R"("mic_skipped":[{"reason":"not_connected","uid":"gone"},{"name":"AirPods","reason":"start_failed: busy","uid":"bt"}],)"
             + R"("out":"/Users/a/Meetings/2025-03-04 Standup",)"
             + R"("output_device":{"data_source_id":1769173099,"data_source_name":"Internal Speakers","name":"MacBook Pro Speakers","transport":"built-in","uid":"BuiltInSpeakerDevice"},)"
             + R"("started_at":"2025-03-04T09:15:02.481Z","system_main_device":"MacBook Pro Speakers",)"
             + R"("system_main_device_uid":"BuiltInSpeakerDevice","system_tap":)" + tapJson + "}"},
        {"started without microphone",
         EventCoding::line(StartedEvent{.out = "/m", .micDevice = "none", .micDeviceUid = "", .micDeviceTransport = "other",
                                        .systemMainDevice = "S", .systemMainDeviceUid = "s", .outputDevice = headphones,
                                        .startedAt = "2025-03-04T09:15:02.000Z", .systemTap = tap}),
         L(R"({"event":"started","mic_device":"none","mic_device_transport":"other","mic_device_uid":"","mic_skipped":[],)")
             + R"("out":"/m","output_device":{"name":"Headset","transport":"usb","uid":"usb-1"},)"
             + R"("started_at":"2025-03-04T09:15:02.000Z","system_main_device":"S","system_main_device_uid":"s","system_tap":)"
             + tapJson + "}"},
        {"stopped",
         EventCoding::line(StoppedEvent{.durationS = 61.75, .pausedS = 5, .mic = "/m/mic.flac", .system = "/m/system.flac",
                                        .micFramesWritten = 2964000, .systemFramesWritten = 0, .micBytes = 1234567,
                                        .systemBytes = 0}),
         R"({"duration_s":61.75,"event":"stopped","mic":"/m/mic.flac","mic_bytes":1234567,"mic_frames_written":2964000,)"
         R"("paused_s":5,"system":"/m/system.flac","system_bytes":0,"system_frames_written":0})"},
        {"level", EventCoding::line(LevelEvent{.micDbfs = -23.5, .systemDbfs = -160}),
         R"({"event":"level","mic_dbfs":-23.5,"system_dbfs":-160})"},
        {"paused", EventCoding::line(PausedEvent{}), R"({"event":"paused"})"},
        {"resumed", EventCoding::line(ResumedEvent{}), R"({"event":"resumed"})"},
        {"track_health", EventCoding::line(TrackHealthEvent{.mic = TrackHealth::silent, .system = TrackHealth::noBuffers}),
         R"({"event":"track_health","mic":"silent","system":"no_buffers"})"},
        {"tap_rebuilt", EventCoding::line(TapRebuiltEvent{.reason = "no_first_buffer_3s"}),
         R"({"event":"tap_rebuilt","reason":"no_first_buffer_3s"})"},
        {"tap_format",
         EventCoding::line(TapFormatEvent{.reason = "rebuild_device_change", .systemMainDevice = "Headset", .systemTap = tap}),
         L(R"({"event":"tap_format","reason":"rebuild_device_change","system_main_device":"Headset","system_tap":)") + tapJson + "}"},
        {"mic_attaching", EventCoding::line(MicAttachingEvent{.device = "USB Mic", .uid = "usb-mic"}),
         R"({"device":"USB Mic","event":"mic_attaching","uid":"usb-mic"})"},
        {"mic_changed",
         EventCoding::line(MicChangedEvent{.reason = "user", .micDevice = "Built-in Microphone", .micDeviceUid = "BuiltInMic",
                                           .micDeviceTransport = "built-in"}),
         R"({"event":"mic_changed","mic_device":"Built-in Microphone","mic_device_transport":"built-in",)"
         R"("mic_device_uid":"BuiltInMic","reason":"user"})"},
        {"output_route_changed", EventCoding::line(OutputRouteChangedEvent{.outputDevice = headphones, .trackOffsetS = 12.5}),
         R"({"event":"output_route_changed","output_device":{"name":"Headset","transport":"usb","uid":"usb-1"},"track_offset_s":12.5})"},
        {"scratch_entry", EventCoding::line(ScratchEntryEvent{.id = "m-42", .locked = false, .holdsAudio = true}),
         R"({"event":"scratch_entry","holds_audio":true,"id":"m-42","locked":false})"},
        {"settled", EventCoding::line(SettledEvent{.id = "m-42", .moved = {"system.flac", "mic.flac"}, .failed = 1}),
         R"({"event":"settled","failed":1,"id":"m-42","locked":false,"moved":["system.flac","mic.flac"]})"},
        {"settled while locked", EventCoding::line(SettledEvent{.id = "m-43", .locked = true}),
         R"({"event":"settled","failed":0,"id":"m-43","locked":true,"moved":[]})"},

        // Processing and models
        {"progress",
         EventCoding::line(ProgressEvent{.stage = "models", .fraction = 0.25, .message = "Downloading speech model",
                                         .phase = "download", .modelId = "Drevani/parakeet-tdt-0.6b-v3-coreml"}),
         R"({"event":"progress","fraction":0.25,"message":"Downloading speech model",)"
         R"("model_id":"Drevani/parakeet-tdt-0.6b-v3-coreml","phase":"download","stage":"models"})"},
        {"progress with stage only", EventCoding::line(ProgressEvent{.stage = "transcribe"}),
         R"({"event":"progress","stage":"transcribe"})"},
        {"mic segment",
         EventCoding::line(SegmentEvent{.track = "mic", .start = 1.5, .end = 2.75, .channel = true, .text = "hello there",
                                        .words = {Word{"hello", 1.5, 2}, Word{"there", 2.0625, 2.75}},
                                        .micRmsDbfs = -30.5}),
         R"({"channel":true,"end":2.75,"event":"segment","mic_rms_dbfs":-30.5,"start":1.5,"text":"hello there",)"
         R"("track":"mic","words":[{"e":2,"s":1.5,"w":"hello"},{"e":2.75,"s":2.0625,"w":"there"}]})"},
        {"system segment with label and embedding",
         EventCoding::line(SegmentEvent{.track = "system", .start = 0, .end = 3, .diarLabel = "S1", .text = "",
                                        .embedding = std::vector<float>{0.5f, -0.25f, 0.07071068f}}),
         R"({"diar_label":"S1","embedding":[0.5,-0.25,0.07071068],"end":3,"event":"segment","start":0,"text":"",)"
         R"("track":"system","words":[]})"},
        {"done",
         EventCoding::line(DoneEvent{.segments = 12, .modelIdAsr = "Drevani/parakeet-tdt-0.6b-v3-coreml",
                                     .modelIdDiar = "Drevani/speaker-diarization-coreml/offline",
                                     .modelIdEmbedding = "wespeaker", .durationS = 3600.5, .orphanWords = 2,
                                     .unembeddedSegments = 1, .absorbedLabels = 3, .skippedTracks = {"mic"}}),
         R"({"absorbed_labels":3,"duration_s":3600.5,"event":"done","model_id_asr":"Drevani/parakeet-tdt-0.6b-v3-coreml",)"
         R"("model_id_diar":"Drevani/speaker-diarization-coreml/offline","model_id_embedding":"wespeaker",)"
         R"("orphan_words":2,"segments":12,"skipped_tracks":["mic"],"unembedded_segments":1})"},
        {"embedding",
         EventCoding::line(EmbeddingEvent{.segmentId = 9007199254740993, .start = 3.5, .end = 9,
                                          .embedding = {1.0f, 0.1f, 16777216.0f}}),
         R"({"embedding":[1,0.1,16777216],"end":9,"event":"embedding","segment_id":9007199254740993,"start":3.5})"},
        {"embeddings_done",
         EventCoding::line(EmbeddingsDoneEvent{.modelIdEmbedding = "wespeaker", .embeddedSegments = 4,
                                               .skippedSegments = 2, .unembeddedSegments = 1}),
         R"({"embedded_segments":4,"event":"embeddings_done","model_id_embedding":"wespeaker","skipped_segments":2,)"
         R"("unembedded_segments":1})"},
        {"model_ready", EventCoding::line(ModelReadyEvent{.id = "asr"}), R"({"event":"model_ready","id":"asr"})"},
        {"models_ready", EventCoding::line(ModelsReadyEvent{.modelIdAsr = "a", .modelIdDiar = "d"}),
         R"({"event":"models_ready","model_id_asr":"a","model_id_diar":"d"})"},
        {"models_status",
         EventCoding::line(ModelsStatusEvent{.models = {ModelStatus{.id = "asr", .name = "Parakeet TDT v3 (speech)",
                                                                    .present = true, .bytes = 482000000, .path = "/c/asr"},
                                                        ModelStatus{.id = "diarizer",
                                                                    .name = "Offline diarization (speakers)",
                                                                    .path = "/c/diarizer"}}}),
         R"x({"event":"models_status","models":[{"bytes":482000000,"id":"asr","name":"Parakeet TDT v3 (speech)",)x"
         R"x("path":"/c/asr","present":true},{"bytes":0,"id":"diarizer","name":"Offline diarization (speakers)",)x"
         R"("path":"/c/diarizer","present":false}]})"},

        // Permissions, mute, watch
        {"permissions",
         EventCoding::line(PermissionsEvent{.microphone = PermissionState::notAsked, .systemAudio = PermissionState::granted}),
         R"({"event":"permissions","microphone":"not_asked","system_audio":"granted"})"},
        {"mic_mute_state available",
         EventCoding::line(MicMuteStateEvent{MicMuteState::available("BuiltInMic", "Built-in Microphone", true)}),
         R"({"can_set":true,"device_name":"Built-in Microphone","device_uid":"BuiltInMic","event":"mic_mute_state","muted":true})"},
        {"mic_mute_state unavailable",
         EventCoding::line(MicMuteStateEvent{MicMuteState::unavailable("", "", MicMuteUnavailableReason::noInput)}),
         R"({"can_set":false,"device_name":"","device_uid":"","event":"mic_mute_state","reason":"no_input"})"},
        {"mic_active",
         EventCoding::line(MicActiveEvent{.bundleId = "us.zoom.Zoom", .processBundleId = "us.zoom.Zoom.helper",
                                          .appName = "Zoom", .pid = 4242}),
         R"({"app_name":"Zoom","bundle_id":"us.zoom.Zoom","event":"mic_active","pid":4242,"process_bundle_id":"us.zoom.Zoom.helper"})"},
        {"mic_active without optional names", EventCoding::line(MicActiveEvent{.bundleId = "pid 17", .pid = 17}),
         R"({"bundle_id":"pid 17","event":"mic_active","pid":17})"},
        {"mic_inactive", EventCoding::line(MicInactiveEvent{.bundleId = "com.slack.Slack", .pid = -1}),
         R"({"bundle_id":"com.slack.Slack","event":"mic_inactive","pid":-1})"},

        // Icons, devices, outputs, inspect
        {"app_icon found",
         EventCoding::line(AppIconEvent("org.mozilla.firefox", AppIconEvent::Status::found,
                                        std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0xFF})),
         R"({"bundle_id":"org.mozilla.firefox","event":"app_icon","height":32,"png_base64":"iVBOR/8=","status":"found","width":32})"},
        {"app_icon missing", EventCoding::line(AppIconEvent("com.example.none", AppIconEvent::Status::missing, std::nullopt)),
         R"({"bundle_id":"com.example.none","event":"app_icon","status":"missing"})"},
        {"device",
         EventCoding::line(DeviceInfo{.uid = "BuiltInMic", .name = "Built-in Microphone", .transport = "built-in",
                                      .isDefaultInput = true, .inputChannels = 1, .dataSourceID = 1768778083u,
                                      .dataSourceName = "Internal Microphone"}),
         R"({"data_source_id":1768778083,"data_source_name":"Internal Microphone","event":"device","input_channels":1,)"
         R"("is_aggregate":false,"is_default_input":true,"is_default_output":false,"is_private":false,)"
         R"("name":"Built-in Microphone","output_channels":0,"transport":"built-in","uid":"BuiltInMic"})"},
        {"device without data source",
         EventCoding::line(DeviceInfo{.uid = "agg", .name = "Aggregate", .transport = "aggregate", .isAggregate = true,
                                      .isPrivate = true, .outputChannels = 2}),
         R"({"event":"device","input_channels":0,"is_aggregate":true,"is_default_input":false,"is_default_output":false,)"
         R"("is_private":true,"name":"Aggregate","output_channels":2,"transport":"aggregate","uid":"agg"})"},
        {"default_output",
         EventCoding::line(DefaultOutputEvent{.name = "Speakers", .uid = "spk", .transport = "built-in", .sampleRate = 44100}),
         R"({"event":"default_output","name":"Speakers","sample_rate":44100,"transport":"built-in","uid":"spk"})"},
        {"output_routing without bundle id",
         EventCoding::line(OutputRoutingEvent{.pid = 99, .runningOutput = true,
                                              .devices = {OutputRoutingEvent::Device{"Speakers", "spk", "built-in"}},
                                              .onDefaultOutput = true}),
         R"({"devices":[{"name":"Speakers","transport":"built-in","uid":"spk"}],"event":"output_routing",)"
         R"("on_default_output":true,"pid":99,"running_output":true})"},
        {"output_routing", EventCoding::line(OutputRoutingEvent{.bundleId = "com.google.Chrome", .pid = 5}),
         R"({"bundle_id":"com.google.Chrome","devices":[],"event":"output_routing","on_default_output":false,"pid":5,"running_output":false})"},
        {"inspect result has no event key",
         EventCoding::line(InspectResult{.file = "/m/mic.flac", .durationS = 2.5, .sampleRate = 48000, .channels = 1,
                                         .bitDepth = 16, .frames = 120000, .peakDbfs = -0.5, .rmsDbfs = -20.25}),
         R"({"bit_depth":16,"channels":1,"duration_s":2.5,"file":"/m/mic.flac","frames":120000,"peak_dbfs":-0.5,)"
         R"("rms_dbfs":-20.25,"sample_rate":48000})"},

        // Playback
        {"playback_ready with preview",
         EventCoding::line(PlaybackReady{.durationS = 1800.25, .state = playbackState(PlaybackWindow{.start = 10, .end = 14.5})}),
         L(R"({"duration_s":1800.25,"event":"playback_ready","state":{)") + stateKeys +
             R"("preview":{"end":14.5,"start":10},"requested_rate":1.5,"seq":7,"source_s":12.5,"transport":"paused"}})"},
        {"playback_ack", EventCoding::line(PlaybackAck{.id = 3, .state = playbackState(std::nullopt)}),
         L(R"({"event":"playback_ack","id":3,"state":{)") + stateKeys +
             R"("preview":null,"requested_rate":1.5,"seq":7,"source_s":12.5,"transport":"paused"}})"},
        {"playback_state is flat", EventCoding::line(PlaybackPublication{.state = playbackState(std::nullopt)}),
         R"({"duration_s":1800.25,"effective_rate":0,"event":"playback_state","last_id":3,"muted":{"mic":true,"system":false},)"
         R"("preview":null,"requested_rate":1.5,"seq":7,"source_s":12.5,"transport":"paused"})"},
        {"playback_error without id",
         EventCoding::line(PlaybackError{.kind = "decode", .message = "cannot decode /m/mic.flac", .fatal = true}),
         R"({"event":"playback_error","fatal":true,"kind":"decode","message":"cannot decode /m/mic.flac"})"},
        {"playback_error with id", EventCoding::line(PlaybackError{.id = 12, .kind = "protocol", .message = "bad op"}),
         R"({"event":"playback_error","fatal":false,"id":12,"kind":"protocol","message":"bad op"})"},
        {"playback_closed", EventCoding::line(PlaybackClosed{}), R"({"event":"playback_closed"})"},
    };
    return table;
}

} // namespace

TEST(EventRecords, EncodeToTheirGoldenLines) {
    for (const auto& row : goldenLines()) EXPECT_EQ(row.line, row.expected) << row.name;
}

TEST(EventRecords, NonFiniteValueFailsTheWholeEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(EventCoding::line(LevelEvent{.micDbfs = inf}), JsonEncodingError);
    EXPECT_THROW(EventCoding::line(EmbeddingEvent{.embedding = {0.5f, nan}}), JsonEncodingError);
    EXPECT_THROW(EventCoding::line(SegmentEvent{.track = "system", .embedding = std::vector<float>{-INFINITY}}),
                 JsonEncodingError);
    EXPECT_THROW(EventCoding::line(PlaybackPublication{.state = playbackState(PlaybackWindow{.start = 0, .end = NAN})}),
                 JsonEncodingError);
}

TEST(EventRecords, TextFromOutsideIsRepairedAndEscapedOnlyWhereJsonRequires) {
    // A device name with a stray Latin-1 byte, a path with slashes, quotes, a tab and a
    // control character.
    MicAttachingEvent event{.device = "Caf\xE9 Mic", .uid = "a/b \"q\"\t\x01\n"};
    EXPECT_EQ(EventCoding::line(event),
              "{\"device\":\"Caf\xEF\xBF\xBD Mic\",\"event\":\"mic_attaching\",\"uid\":\"a/b \\\"q\\\"\\t\\u0001\\n\"}");
}

TEST(EventRecords, EqualityIsFieldByField) {
    EXPECT_EQ(MicMuteState::available("u", "n", true), MicMuteState::available("u", "n", true));
    EXPECT_NE(MicMuteState::available("u", "n", true), MicMuteState::available("u", "n", false));
    EXPECT_NE(MicMuteState::available("u", "n", false),
              MicMuteState::unavailable("u", "n", MicMuteUnavailableReason::notSettable));
    EXPECT_NE((TrackHealthEvent{.mic = TrackHealth::ok}), (TrackHealthEvent{.mic = TrackHealth::silent}));
    EXPECT_NE((MicSkipped{.uid = "a", .reason = "x"}), (MicSkipped{.uid = "a", .name = "", .reason = "x"}));
}
