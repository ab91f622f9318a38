// What one action sets going beyond the reducer's own state and effects: the effects that
// run beside the queue, the discard notice, the voiceprint jobs a start pre-empts, the idle
// duties, and the actions an update install holds back.
import { describe, expect, it } from "vitest";
import { planDispatch, whileUpdateInstalls, type DispatchPlan } from "../../src/recording/DispatchPlan";
import { initialRecordingState, type Action, type RecordingState, type ReducerSettings } from "../../src/recording/RecordingState";

const T0 = "2025-03-04T09:30:00.000Z";

const settings: ReducerSettings = { autoRecord: true, excludedBundleIds: [], seenBundleIds: {}, minDurationS: 120, stopGraceS: 8 };

const state = (fields: Partial<RecordingState> = {}): RecordingState => ({ ...initialRecordingState(), ...fields });
const recording = (fields: Partial<RecordingState> = {}) =>
  state({ phase: "recording", meetingId: 7, outDir: "/m/7", meetingStartedAt: T0, prefill: "Meeting 0930", ...fields });
const stopped = (durationS: number): Action => ({ type: "sidecar_stopped", durationS, pausedS: 0, at: T0 });

interface Row {
  name: string;
  from: RecordingState;
  action: Action;
  /** The types of the queued effects, in order. */
  batch: string[];
  cancelStarts?: number[];
  discardNotice?: DispatchPlan["discardNotice"];
  cancelVoiceprints?: boolean;
  becameIdle?: boolean;
}

const rows: Row[] = [
  {
    name: "a user start hides the last discard notice and pre-empts voiceprint jobs",
    from: state(),
    action: { type: "user_start", at: T0 },
    batch: ["create_meeting", "tray"],
    discardNotice: "clear",
    cancelVoiceprints: true,
  },
  {
    name: "a recording the user stopped too short to keep shows the notice, and the idle duties run",
    from: recording({ phase: "stopping", userStopRequested: true }),
    action: stopped(30),
    batch: ["close_prompt", "finish_recording", "discard", "tray"],
    discardNotice: { minDurationS: 120 },
    becameIdle: true,
  },
  {
    name: "an automatic recording too short to keep is discarded without the notice",
    from: recording({ phase: "stopping" }),
    action: stopped(30),
    batch: ["close_prompt", "finish_recording", "discard", "tray"],
    becameIdle: true,
  },
  {
    name: "a user stop while the recorder starts cancels the start beside the queue",
    from: recording({ phase: "starting" }),
    action: { type: "user_stop" },
    batch: ["close_prompt"],
    cancelStarts: [7],
  },
  {
    name: "the start called off returns to idle, and the idle duties run",
    from: recording({ phase: "stopping", userStopRequested: true }),
    action: { type: "start_cancelled", meetingId: 7 },
    batch: ["tray"],
    becameIdle: true,
  },
  {
    name: "a transcription retried while idle pre-empts voiceprint jobs",
    from: state(),
    action: { type: "retry_transcription", meetingId: 4, expectedSpeakers: null },
    batch: ["set_status", "spawn_processor", "tray"],
    cancelVoiceprints: true,
  },
  {
    name: "a meeting recovered while another processes joins the queue and pre-empts voiceprint jobs",
    from: state({ processing: [4], running: 4 }),
    action: { type: "recovered", meetingId: 5 },
    batch: ["set_status"],
    cancelVoiceprints: true,
  },
  {
    name: "the last processing stored leaves the runtime idle",
    from: state({ processing: [4], running: 4 }),
    action: { type: "process_stored", meetingId: 4 },
    batch: ["tray"],
    becameIdle: true,
  },
  {
    name: "a processing stored with another queued starts the next, not the idle duties",
    from: state({ processing: [4, 5], running: 4, queue: [5] }),
    action: { type: "process_stored", meetingId: 4 },
    batch: ["spawn_processor"],
  },
  {
    name: "a pause asked for while idle sets nothing going",
    from: state(),
    action: { type: "user_pause" },
    batch: [],
  },
];

describe("planDispatch", () => {
  it.each(rows)("$name", (row) => {
    const plan = planDispatch(row.from, row.action, settings);
    expect({
      batch: plan.batch.map((effect) => effect.type),
      cancelStarts: plan.cancelStarts,
      discardNotice: plan.discardNotice,
      cancelVoiceprints: plan.cancelVoiceprints,
      becameIdle: plan.becameIdle,
    }).toEqual({
      batch: row.batch,
      cancelStarts: row.cancelStarts ?? [],
      discardNotice: row.discardNotice ?? "keep",
      cancelVoiceprints: row.cancelVoiceprints ?? false,
      becameIdle: row.becameIdle ?? false,
    });
  });
});

describe("while an update installs", () => {
  it.each<[Action, "refuse" | "drop" | "run"]>([
    [{ type: "user_start", at: T0 }, "refuse"],
    [{ type: "mic_active", bundleId: "us.zoom.Zoom", pid: 4, at: T0 }, "drop"],
    [{ type: "auto_start_retry", bundleId: "us.zoom.Zoom", at: T0 }, "drop"],
    [{ type: "retry_transcription", meetingId: 4 }, "drop"],
    [{ type: "recovered", meetingId: 4 }, "drop"],
    [{ type: "process_done", meetingId: 4 }, "drop"],
    [{ type: "user_stop" }, "run"],
    [{ type: "title_chosen", title: "Standup" }, "run"],
    [{ type: "mic_inactive", bundleId: "us.zoom.Zoom", pid: 4 }, "run"],
  ])("%j is %s", (action, outcome) => expect(whileUpdateInstalls(action)).toBe(outcome));
});
