// The recording state machine as one table: (state, action, settings) -> (state, effects).
import { describe, expect, it } from "vitest";
import { reduceRecordingState } from "../../src/recording/RecordingReducer";
import { initialRecordingState, type Action, type Effect, type RecordingState, type ReducerSettings } from "../../src/recording/RecordingState";

// Prefilled titles carry the local time; the table is written for UTC.
process.env.TZ = "UTC";

const T0 = "2025-03-04T09:30:00.000Z";
const T20 = "2025-03-04T09:30:20.000Z";
const T90 = "2025-03-04T09:31:30.000Z";
const EARLIER = "2025-03-04T09:29:00.000Z";

const settings: ReducerSettings = {
  autoRecord: true,
  excludedBundleIds: ["org.gnome.Settings"],
  seenBundleIds: { "us.zoom.Zoom": EARLIER },
  minDurationS: 120,
  stopGraceS: 8,
};

const state = (fields: Partial<RecordingState> = {}): RecordingState => ({ ...initialRecordingState(), ...fields });
const zoom = { pid: 40, bundleId: "us.zoom.Zoom", since: EARLIER, appName: "Zoom" };
const recording = (fields: Partial<RecordingState> = {}) =>
  state({ phase: "recording", meetingId: 7, outDir: "/m/7", triggerApp: "us.zoom.Zoom", meetingStartedAt: EARLIER, prefill: "Zoom 0929", holders: [zoom], lastAutoStart: { "us.zoom.Zoom": EARLIER }, ...fields });
const stopped = (durationS: number, pausedS = 0, extra: Partial<Extract<Action, { type: "sidecar_stopped" }>> = {}): Action => ({ type: "sidecar_stopped", durationS, pausedS, at: T90, ...extra });

interface Row {
  name: string;
  from: RecordingState;
  action: Action;
  settings?: Partial<ReducerSettings>;
  to: Partial<RecordingState>;
  absent?: Array<keyof RecordingState>;
  effects: Effect[];
}

const rows: Row[] = [
  {
    name: "an excluded application is remembered and nothing else",
    from: state(),
    action: { type: "mic_active", bundleId: "org.gnome.Settings", pid: 3, at: T0 },
    to: { phase: "idle", holders: [] },
    effects: [{ type: "remember_seen", bundleId: "org.gnome.Settings", at: T0 }],
  },
  {
    name: "an unknown application starts a recording and is marked new on its first sighting",
    from: state(),
    action: { type: "mic_active", bundleId: "com.example.notes", pid: 5, at: T0 },
    to: { phase: "starting", triggerApp: "com.example.notes", prefill: "com.example.notes 0930", meetingStartedAt: T0, triggerNewApp: { bundleId: "com.example.notes", name: "com.example.notes" }, lastAutoStart: { "com.example.notes": T0 } },
    effects: [
      { type: "remember_seen", bundleId: "com.example.notes", at: T0 },
      { type: "create_meeting", prefill: "com.example.notes 0930", triggerApp: "com.example.notes", at: T0 },
      { type: "tray", state: "recording" },
    ],
  },
  {
    name: "a known meeting application (its Linux id) gets no first-recording notice",
    from: state(),
    action: { type: "mic_active", bundleId: "com.slack.Slack", pid: 6, at: T0 },
    settings: { seenBundleIds: {} },
    to: { phase: "starting", prefill: "Slack 0930" },
    absent: ["triggerNewApp"],
    effects: [
      { type: "remember_seen", bundleId: "com.slack.Slack", at: T0 },
      { type: "create_meeting", prefill: "Slack 0930", triggerApp: "com.slack.Slack", at: T0 },
      { type: "tray", state: "recording" },
    ],
  },
  {
    name: "an identity the engine could not resolve never starts a recording but is held",
    from: state(),
    action: { type: "mic_active", bundleId: "pid 8", pid: 8, at: T0 },
    to: { phase: "idle", holders: [{ pid: 8, bundleId: "pid 8", since: T0 }] },
    effects: [{ type: "remember_seen", bundleId: "pid 8", at: T0 }],
  },
  {
    name: "a native desktop entry id without a dot starts a recording under its display name",
    from: state(),
    action: { type: "mic_active", bundleId: "google-chrome", pid: 8, at: T0 },
    settings: { seenBundleIds: {} },
    to: { phase: "starting", prefill: "Chrome 0930", triggerApp: "google-chrome" },
    absent: ["triggerNewApp"],
    effects: [
      { type: "remember_seen", bundleId: "google-chrome", at: T0 },
      { type: "create_meeting", prefill: "Chrome 0930", triggerApp: "google-chrome", at: T0 },
      { type: "tray", state: "recording" },
    ],
  },
  {
    name: "a second start within 60 s schedules a retry for the rest of the minute",
    from: state({ lastAutoStart: { "us.zoom.Zoom": T0 } }),
    action: { type: "mic_active", bundleId: "us.zoom.Zoom", pid: 40, at: T20, appName: "Zoom" },
    to: { phase: "idle" },
    effects: [
      { type: "remember_seen", bundleId: "us.zoom.Zoom", at: T20 },
      { type: "schedule_auto_start_retry", bundleId: "us.zoom.Zoom", delayMs: 40_000 },
    ],
  },
  {
    name: "another application taking a microphone while recording is only held",
    from: recording(),
    action: { type: "mic_active", bundleId: "com.discordapp.Discord", pid: 50, at: T0 },
    to: { phase: "recording", holders: [zoom, { pid: 50, bundleId: "com.discordapp.Discord", since: T0 }] },
    effects: [{ type: "remember_seen", bundleId: "com.discordapp.Discord", at: T0 }],
  },
  {
    name: "the trigger application back during the grace period cancels it",
    from: recording({ holders: [], gracePending: true, graceToken: 1 }),
    action: { type: "mic_active", bundleId: "us.zoom.Zoom", pid: 41, at: T0 },
    to: { phase: "recording", gracePending: false, graceToken: 1 },
    effects: [{ type: "remember_seen", bundleId: "us.zoom.Zoom", at: T0 }, { type: "cancel_grace" }],
  },
  {
    name: "one of two processes of the trigger application letting go begins no grace",
    from: recording({ holders: [zoom, { ...zoom, pid: 41 }] }),
    action: { type: "mic_inactive", bundleId: "us.zoom.Zoom", pid: 40 },
    to: { holders: [{ ...zoom, pid: 41 }], gracePending: false },
    effects: [],
  },
  {
    name: "the last holder of a manual recording letting go begins the grace period",
    from: recording({ triggerApp: undefined, holders: [{ pid: 9, bundleId: "com.example.notes", since: T0 }] }),
    action: { type: "mic_inactive", bundleId: "com.example.notes", pid: 9 },
    to: { gracePending: true, graceToken: 1, holders: [] },
    effects: [{ type: "start_grace", token: 1, ms: 8000 }],
  },
  {
    name: "a grace end with an old token is ignored",
    from: recording({ holders: [], gracePending: true, graceToken: 2 }),
    action: { type: "grace_elapsed", token: 1 },
    to: { phase: "recording", gracePending: true },
    effects: [],
  },
  {
    name: "the grace end stops a recording whose trigger is gone",
    from: recording({ holders: [], gracePending: true, graceToken: 2 }),
    action: { type: "grace_elapsed", token: 2 },
    to: { phase: "stopping", gracePending: false },
    effects: [{ type: "send_recorder", line: "stop" }],
  },
  {
    name: "the grace end while starting is remembered for after the start",
    from: recording({ phase: "starting", holders: [], gracePending: true, graceToken: 1 }),
    action: { type: "grace_elapsed", token: 1 },
    to: { phase: "starting", stopRequested: true, gracePending: false },
    effects: [],
  },
  {
    name: "a stop remembered while starting is sent once the recorder started",
    from: recording({ phase: "starting", stopRequested: true }),
    action: { type: "sidecar_started" },
    to: { phase: "stopping" },
    effects: [{ type: "send_recorder", line: "stop" }],
  },
  {
    name: "a user stop before the meeting row exists waits for it",
    from: state({ phase: "starting", prefill: "Meeting 0930", meetingStartedAt: T0 }),
    action: { type: "user_stop" },
    to: { phase: "starting", userStopRequested: true },
    effects: [],
  },
  {
    name: "the meeting row then cancels the start instead of spawning the recorder",
    from: state({ phase: "starting", prefill: "Meeting 0930", meetingStartedAt: T0, userStopRequested: true }),
    action: { type: "meeting_created", meetingId: 7, outDir: "/m/7" },
    to: { phase: "stopping", meetingId: 7, outDir: "/m/7" },
    effects: [{ type: "close_prompt" }, { type: "cancel_start", meetingId: 7 }],
  },
  {
    name: "a new meeting row spawns the recorder and shows the prompt with the new application",
    from: state({ phase: "starting", prefill: "notes 0930", triggerApp: "com.example.notes", triggerNewApp: { bundleId: "com.example.notes", name: "Notes" } }),
    action: { type: "meeting_created", meetingId: 7, outDir: "/m/7" },
    to: { phase: "starting", meetingId: 7 },
    effects: [
      { type: "spawn_recorder", meetingId: 7, outDir: "/m/7" },
      { type: "show_prompt", meetingId: 7, prefill: "notes 0930", newApp: { bundleId: "com.example.notes", name: "Notes" } },
    ],
  },
  {
    name: "119 s after pauses, stopped by the user: discarded as too short with the notice",
    from: recording({ phase: "stopping", userStopRequested: true }),
    action: stopped(129, 10),
    to: { phase: "idle", lastAutoStart: {} },
    absent: ["meetingId", "triggerApp"],
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 129, pausedS: 10 },
      { type: "discard", meetingId: 7, reason: "too_short", manual: true, minDurationS: 120 },
      { type: "tray", state: "idle" },
    ],
  },
  {
    name: "120 s is queued for processing",
    from: recording({ phase: "stopping" }),
    action: stopped(120),
    to: { phase: "idle", processing: [7], queue: [], running: 7, expectedSpeakers: { 7: null } },
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 120, pausedS: 0 },
      { type: "set_status", meetingId: 7, status: "processing" },
      { type: "spawn_processor", meetingId: 7 },
      { type: "tray", state: "processing" },
    ],
  },
  {
    name: "no audio after 600 s is an error with the sizes, and the debounce entry stays",
    from: recording({ phase: "stopping" }),
    action: stopped(600, 0, { noAudio: { micBytes: 4096, systemBytes: 0 } }),
    to: { phase: "idle", lastAutoStart: { "us.zoom.Zoom": EARLIER } },
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 600, pausedS: 0 },
      { type: "set_status", meetingId: 7, status: "error", error: "Recording produced no audio (mic 4096 bytes, system 0 bytes)" },
      { type: "tray", state: "idle" },
    ],
  },
  {
    name: "no audio after 60 s is discarded without the notice",
    from: recording({ phase: "stopping" }),
    action: stopped(60, 0, { noAudio: { micBytes: 0, systemBytes: 0 } }),
    to: { phase: "idle" },
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 60, pausedS: 0 },
      { type: "discard", meetingId: 7, reason: "no_audio", manual: false, minDurationS: 120 },
      { type: "tray", state: "idle" },
    ],
  },
  {
    name: "a recorder failure is stored cut to 2000 characters",
    from: recording({ phase: "stopping", failure: "x".repeat(2500) }),
    action: stopped(300),
    to: { phase: "idle" },
    absent: ["failure"],
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 300, pausedS: 0 },
      { type: "set_status", meetingId: 7, status: "error", error: `${"x".repeat(1997)}...` },
      { type: "tray", state: "idle" },
    ],
  },
  {
    name: "a stopped recording hands over to an application that took a microphone after it began",
    from: recording({ phase: "stopping", holders: [zoom, { pid: 50, bundleId: "com.discordapp.Discord", since: T0, appName: "Discord" }] }),
    action: stopped(300),
    to: { phase: "starting", triggerApp: "com.discordapp.Discord", prefill: "Discord 0931", meetingStartedAt: T90, processing: [7], running: 7 },
    absent: ["triggerNewApp"],
    effects: [
      { type: "close_prompt" },
      { type: "finish_recording", meetingId: 7, durationS: 300, pausedS: 0 },
      { type: "set_status", meetingId: 7, status: "processing" },
      { type: "spawn_processor", meetingId: 7 },
      { type: "create_meeting", prefill: "Discord 0931", triggerApp: "com.discordapp.Discord", at: T90 },
    ],
  },
  {
    name: "choosing never to record the application stops the recording for a discard",
    from: recording(),
    action: { type: "never_record", bundleId: "us.zoom.Zoom", meetingId: 7 },
    to: { phase: "stopping", discardWhenStopped: true },
    effects: [{ type: "exclude_app", bundleId: "us.zoom.Zoom" }, { type: "close_prompt" }, { type: "send_recorder", line: "stop" }],
  },
  {
    name: "meetings recovered while one processes wait in order",
    from: state({ processing: [1, 2], queue: [2], running: 1, expectedSpeakers: { 1: null, 2: 3 } }),
    action: { type: "recovered", meetingId: 3, expectedSpeakers: 4 },
    to: { processing: [1, 2, 3], queue: [2, 3], running: 1, expectedSpeakers: { 1: null, 2: 3, 3: 4 } },
    effects: [{ type: "set_status", meetingId: 3, status: "processing" }],
  },
  {
    name: "a stored meeting starts the next one in queue order",
    from: state({ processing: [1, 2, 3], queue: [2, 3], running: 1, expectedSpeakers: { 1: null, 2: 3, 3: 4 } }),
    action: { type: "process_stored", meetingId: 1 },
    to: { processing: [2, 3], queue: [3], running: 2, expectedSpeakers: { 2: 3, 3: 4 } },
    effects: [{ type: "spawn_processor", meetingId: 2, expectedSpeakers: 3 }],
  },
  {
    name: "processing results of a meeting that is not running are ignored",
    from: state({ processing: [1, 2], queue: [2], running: 1 }),
    action: { type: "process_done", meetingId: 2 },
    to: { running: 1 },
    effects: [],
  },
  {
    name: "finished processing stores, marks ready with the skipped-track note, and exports",
    from: state({ processing: [1], running: 1 }),
    action: { type: "process_done", meetingId: 1, skippedTracks: ["system"] },
    to: { running: 1, processing: [1] },
    effects: [
      { type: "store_processed", meetingId: 1 },
      {
        type: "set_status",
        meetingId: 1,
        status: "ready",
        error: "The system audio track was empty, so this meeting has only your microphone. The other side of the call is not in the transcript.",
      },
      { type: "write_export", meetingId: 1 },
    ],
  },
  {
    name: "a failed processing frees the queue and the tray",
    from: state({ processing: [1], running: 1, expectedSpeakers: { 1: null } }),
    action: { type: "process_error", meetingId: 1, message: "Both tracks are empty: /m" },
    to: { processing: [], running: null, expectedSpeakers: {} },
    effects: [
      { type: "set_status", meetingId: 1, status: "error", error: "Both tracks are empty: /m" },
      { type: "tray", state: "idle" },
    ],
  },
  {
    name: "deleting a queued meeting takes it out of the queue",
    from: state({ processing: [1, 2], queue: [2], running: 1, expectedSpeakers: { 1: null, 2: 2 } }),
    action: { type: "delete_meeting", meetingId: 2 },
    to: { processing: [1], queue: [], expectedSpeakers: { 1: null } },
    effects: [],
  },
  {
    name: "a user start while idle names the meeting after the time",
    from: state({ lastAutoStart: { "us.zoom.Zoom": EARLIER } }),
    action: { type: "user_start", at: T0 },
    to: { phase: "starting", prefill: "Meeting 0930", meetingStartedAt: T0, lastAutoStart: { "us.zoom.Zoom": EARLIER } },
    effects: [{ type: "create_meeting", prefill: "Meeting 0930", triggerApp: null, at: T0 }, { type: "tray", state: "recording" }],
  },
];

describe("recording state machine", () => {
  it.each(rows)("$name", (row) => {
    const before = JSON.stringify(row.from);
    const { state: next, effects } = reduceRecordingState(row.from, row.action, { ...settings, ...row.settings });
    expect(effects).toEqual(row.effects);
    expect(next).toMatchObject(row.to);
    for (const key of row.absent ?? []) expect(next).not.toHaveProperty(key);
    expect(JSON.stringify(row.from)).toBe(before);
  });
});
