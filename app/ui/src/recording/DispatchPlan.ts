// What one action sets going, decided without touching anything: the reducer's new state
// and effects, and the runtime's own consequences of the change (the discard notice, the
// voiceprint jobs a recording pre-empts, the duties of a runtime that fell idle).
import { reduceRecordingState } from "./RecordingReducer";
import type { Action, Effect, ReducerSettings, RecordingState } from "./RecordingState";

/** Actions dropped without a word while an update install holds the lock. */
const heldByUpdate = new Set<Action["type"]>([
  "auto_start_retry",
  "mic_active",
  "retry_transcription",
  "recovered",
  "sidecar_stopped",
  "process_done",
  "process_closed",
  "process_stored",
  "process_error",
]);

/**
 * While an update installs: a user's start is refused (told), the actions that would start
 * or finish work are dropped, and the rest (stops, titles, the prompt's answers) run.
 */
export function whileUpdateInstalls(action: Action): "refuse" | "drop" | "run" {
  if (action.type === "user_start") return "refuse";
  return heldByUpdate.has(action.type) ? "drop" : "run";
}

export interface DispatchPlan {
  state: RecordingState;
  /** Run in order on the effect queue, after every batch before them. */
  batch: Effect[];
  /** Starts called off: run at once beside the queue, so a start stuck in the queue cannot hold them up. */
  cancelStarts: number[];
  /** A start hides the last discard notice; a manual stop discarded as too short shows one. */
  discardNotice: "keep" | "clear" | { minDurationS: number };
  /** Work left the idle runtime (a recording or a queued processing): voiceprint jobs give way. */
  cancelVoiceprints: boolean;
  /** Recording or processing just ended with nothing left: the idle duties may run. */
  becameIdle: boolean;
}

export function planDispatch(before: RecordingState, action: Action, settings: ReducerSettings): DispatchPlan {
  const { state, effects } = reduceRecordingState(before, action, settings);
  let discardNotice: DispatchPlan["discardNotice"] = "keep";
  if (state.phase === "starting" && before.phase !== "starting") discardNotice = "clear";
  if (state.phase === "idle") {
    const notice = effects.find((e) => e.type === "discard" && e.reason === "too_short" && e.manual);
    if (notice?.type === "discard") discardNotice = { minDurationS: notice.minDurationS };
  }
  const cancelVoiceprints =
    before.phase === "idle" &&
    (state.phase !== "idle" || state.processing.length > before.processing.length || state.queue.length > before.queue.length);
  const becameIdle =
    state.phase === "idle" &&
    (before.phase !== "idle" || (before.processing.length > 0 && state.processing.length === 0 && state.queue.length === 0));
  return {
    state,
    batch: effects.filter((e) => e.type !== "cancel_start"),
    cancelStarts: effects.flatMap((e) => (e.type === "cancel_start" ? [e.meetingId] : [])),
    discardNotice,
    cancelVoiceprints,
    becameIdle,
  };
}
