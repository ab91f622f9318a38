// The pure core of the recording controller: (state, action, settings) -> (state, effects).
// Every decision to start, stop, discard, queue or fail a recording is made here.
import { clipErrorText } from "../meetings/TextClip";
import {
  autoStartDebounceElapsed,
  autoStartRetryDelay,
  decideAutoStart,
  isExcludedApp,
  isKnownMeetingApp,
  meetingAppName,
  meetingTitlePrefill,
} from "./AutoRecording";
import {
  trayStateOf,
  type Action,
  type ActionOf,
  type Effect,
  type NewApp,
  type ReducerSettings,
  type RecordingState,
  type Track,
} from "./RecordingState";

export interface Reduction {
  state: RecordingState;
  effects: Effect[];
}

type Mutable<T> = { -readonly [K in keyof T]: T[K] };
type Draft = Mutable<RecordingState>;

export function reduceRecordingState(state: RecordingState, action: Action, settings: ReducerSettings): Reduction {
  const effects: Effect[] = [];
  const next = transition(state, action, settings, effects);
  const before = trayStateOf(state);
  const after = trayStateOf(next);
  if (before !== after) effects.push({ type: "tray", state: after });
  return { state: next, effects };
}

// --- helpers ---

function resetToIdle(state: RecordingState): RecordingState {
  const next: Draft = { ...state, phase: "idle", stopRequested: false, userStopRequested: false, gracePending: false };
  delete next.meetingId;
  delete next.outDir;
  delete next.triggerApp;
  delete next.triggerNewApp;
  delete next.discardWhenStopped;
  delete next.meetingStartedAt;
  delete next.prefill;
  delete next.failure;
  return next;
}

function beginGrace(state: RecordingState, settings: ReducerSettings, effects: Effect[]): RecordingState {
  const token = state.graceToken + 1;
  effects.push({ type: "start_grace", token, ms: settings.stopGraceS * 1000 });
  return { ...state, graceToken: token, gracePending: true };
}

function requestRecorderStop(state: RecordingState, effects: Effect[]): RecordingState {
  effects.push({ type: "send_recorder", line: "stop" });
  return { ...state, phase: "stopping", gracePending: false };
}

function forgetTriggerDebounce(state: RecordingState): RecordingState {
  const app = state.triggerApp;
  if (app === undefined || !Object.prototype.hasOwnProperty.call(state.lastAutoStart, app)) return state;
  const lastAutoStart = { ...state.lastAutoStart };
  delete lastAutoStart[app];
  return { ...state, lastAutoStart };
}

function startNextProcessing(state: RecordingState, effects: Effect[]): RecordingState {
  if (state.running !== null || state.queue.length === 0) return state;
  const [meetingId, ...queue] = state.queue;
  const count = state.expectedSpeakers[meetingId];
  effects.push(typeof count === "number" ? { type: "spawn_processor", meetingId, expectedSpeakers: count } : { type: "spawn_processor", meetingId });
  return { ...state, queue, running: meetingId };
}

function enqueueProcessing(state: RecordingState, meetingId: number, count: number | null, effects: Effect[]): RecordingState {
  return startNextProcessing(
    {
      ...state,
      processing: [...state.processing, meetingId],
      queue: [...state.queue, meetingId],
      expectedSpeakers: { ...state.expectedSpeakers, [meetingId]: count },
    },
    effects,
  );
}

function withoutSpeakerCount(state: RecordingState, meetingId: number): RecordingState {
  const expectedSpeakers = { ...state.expectedSpeakers };
  delete expectedSpeakers[meetingId];
  return { ...state, expectedSpeakers };
}

function releaseRunningProcessing(state: RecordingState, meetingId: number, effects: Effect[]): RecordingState {
  if (state.running !== meetingId) return state;
  return startNextProcessing({ ...withoutSpeakerCount(state, meetingId), running: null }, effects);
}

const leaveProcessing = (state: RecordingState, meetingId: number): RecordingState => ({
  ...state,
  processing: state.processing.filter((id) => id !== meetingId),
});

const withAutoStart = (state: RecordingState, bundleId: string, at: string): Record<string, string> => ({
  ...state.lastAutoStart,
  [bundleId]: at,
});

function startAutomatic(
  state: RecordingState,
  bundleId: string,
  at: string,
  appName: string | undefined,
  newApp: NewApp | undefined,
  effects: Effect[],
): RecordingState {
  const prefill = meetingTitlePrefill(bundleId, at, appName);
  effects.push({ type: "create_meeting", prefill, triggerApp: bundleId, at });
  const next: Draft = {
    ...state,
    phase: "starting",
    triggerApp: bundleId,
    prefill,
    meetingStartedAt: at,
    lastAutoStart: withAutoStart(state, bundleId, at),
  };
  if (newApp !== undefined) next.triggerNewApp = newApp;
  else delete next.triggerNewApp;
  return next;
}

function chainAutoStart(
  state: RecordingState,
  at: string,
  settings: ReducerSettings,
  effects: Effect[],
  since?: string,
): RecordingState {
  for (const holder of state.holders) {
    if (since !== undefined && !(holder.since > since)) continue;
    if (!decideAutoStart(holder.bundleId, settings, true).start) continue;
    if (!autoStartDebounceElapsed(state.lastAutoStart[holder.bundleId], at)) continue;
    return startAutomatic(state, holder.bundleId, at, holder.appName, undefined, effects);
  }
  return state;
}

function settleStoppedRecording(
  state: RecordingState,
  action: ActionOf<"sidecar_stopped">,
  settings: ReducerSettings,
  effects: Effect[],
): RecordingState {
  const effective = Math.max(0, action.durationS - action.pausedS);
  const tooShort = effective < settings.minDurationS;
  const base = state.phase === "starting" ? state : forgetTriggerDebounce(state);
  const since = state.meetingStartedAt;
  effects.push({ type: "close_prompt" });
  const meetingId = state.meetingId;
  if (meetingId === undefined) return chainAutoStart(resetToIdle(state), action.at, settings, effects, since);
  effects.push({ type: "finish_recording", meetingId, durationS: action.durationS, pausedS: action.pausedS });
  const discard = (reason: "excluded_app" | "too_short" | "no_audio", manual: boolean) =>
    effects.push({ type: "discard", meetingId, reason, manual, minDurationS: settings.minDurationS });
  if (state.discardWhenStopped) {
    discard("excluded_app", false);
    return resetToIdle(base);
  }
  if (state.failure === undefined && action.noAudio === undefined) {
    if (tooShort) {
      discard("too_short", state.userStopRequested);
      return chainAutoStart(resetToIdle(base), action.at, settings, effects, since);
    }
    effects.push({ type: "set_status", meetingId, status: "processing" });
    return chainAutoStart(enqueueProcessing(resetToIdle(base), meetingId, null, effects), action.at, settings, effects, since);
  }
  if (state.failure === undefined && action.noAudio !== undefined) {
    if (tooShort) {
      discard("no_audio", false);
      return chainAutoStart(resetToIdle(base), action.at, settings, effects, since);
    }
    const { micBytes, systemBytes } = action.noAudio;
    effects.push({
      type: "set_status",
      meetingId,
      status: "error",
      error: `Recording produced no audio (mic ${micBytes} bytes, system ${systemBytes} bytes)`,
    });
    return resetToIdle(state);
  }
  effects.push({ type: "set_status", meetingId, status: "error", error: clipErrorText(state.failure ?? "") });
  return resetToIdle(state);
}

export function skippedTrackNote(skipped: readonly Track[] | undefined): string | undefined {
  const list = skipped ?? [];
  if (list.includes("system") && !list.includes("mic")) {
    return "The system audio track was empty, so this meeting has only your microphone. The other side of the call is not in the transcript.";
  }
  if (list.includes("mic") && !list.includes("system")) {
    return "The microphone track was empty, so this meeting has only the other side of the call. Your side is not in the transcript.";
  }
  return undefined;
}

/** The trigger is still held: by its application, or (manual recording) by anyone. */
function triggerStillHeld(state: RecordingState): boolean {
  return state.triggerApp !== undefined
    ? state.holders.some((holder) => holder.bundleId === state.triggerApp)
    : state.holders.length > 0;
}

// --- transitions ---

function transition(state: RecordingState, action: Action, settings: ReducerSettings, effects: Effect[]): RecordingState {
  switch (action.type) {
    case "mic_active": {
      effects.push({ type: "remember_seen", bundleId: action.bundleId, at: action.at });
      if (isExcludedApp(action.bundleId, settings)) return state;
      const holder = { pid: action.pid, bundleId: action.bundleId, since: action.at, ...(action.appName !== undefined ? { appName: action.appName } : {}) };
      const concerns = state.triggerApp === undefined || state.triggerApp === action.bundleId;
      let next: RecordingState = {
        ...state,
        holders: [...state.holders.filter((h) => h.pid !== action.pid), holder],
        stopRequested: concerns ? false : state.stopRequested,
      };
      if (next.gracePending && concerns) {
        effects.push({ type: "cancel_grace" });
        next = { ...next, gracePending: false };
      }
      if (!decideAutoStart(action.bundleId, settings, next.phase === "idle").start) return next;
      const last = next.lastAutoStart[action.bundleId];
      if (!autoStartDebounceElapsed(last, action.at)) {
        if (last !== undefined) {
          effects.push({ type: "schedule_auto_start_retry", bundleId: action.bundleId, delayMs: autoStartRetryDelay(last, action.at) });
        }
        return next;
      }
      const seen = Object.prototype.hasOwnProperty.call(settings.seenBundleIds, action.bundleId);
      const trimmed = action.appName?.trim() ?? "";
      const newApp =
        !seen && !isKnownMeetingApp(action.bundleId)
          ? { bundleId: action.bundleId, name: trimmed !== "" ? trimmed : meetingAppName(action.bundleId) }
          : undefined;
      return startAutomatic(next, action.bundleId, action.at, action.appName, newApp, effects);
    }
    case "auto_start_retry": {
      const holder = state.holders.find((h) => h.bundleId === action.bundleId);
      if (state.phase !== "idle" || holder === undefined) return state;
      if (!decideAutoStart(action.bundleId, settings, true).start) return state;
      if (!autoStartDebounceElapsed(state.lastAutoStart[action.bundleId], action.at)) return state;
      return startAutomatic(state, action.bundleId, action.at, holder.appName, undefined, effects);
    }
    case "mic_inactive": {
      if (!state.holders.some((h) => h.pid === action.pid)) return state;
      const next = { ...state, holders: state.holders.filter((h) => h.pid !== action.pid) };
      if (next.phase === "idle" || next.phase === "stopping") return next;
      if (triggerStillHeld(next)) return next;
      return beginGrace(next, settings, effects);
    }
    case "grace_elapsed": {
      if (!state.gracePending || action.token !== state.graceToken) return state;
      if (triggerStillHeld(state)) return { ...state, gracePending: false };
      if (state.phase === "starting") return { ...state, gracePending: false, stopRequested: true };
      if (state.phase !== "recording" && state.phase !== "paused") return { ...state, gracePending: false };
      return requestRecorderStop(state, effects);
    }
    case "user_start": {
      if (state.phase !== "idle") return state;
      const prefill = meetingTitlePrefill(null, action.at);
      effects.push({ type: "create_meeting", prefill, triggerApp: null, at: action.at });
      const next: Draft = { ...state, phase: "starting", prefill, meetingStartedAt: action.at };
      delete next.triggerApp;
      return next;
    }
    case "user_pause":
      if (state.phase === "recording") effects.push({ type: "send_recorder", line: "pause" });
      return state;
    case "user_resume":
      if (state.phase === "paused") effects.push({ type: "send_recorder", line: "resume" });
      return state;
    case "user_stop": {
      if (state.phase === "starting" && state.meetingId === undefined) return { ...state, userStopRequested: true };
      if (state.phase === "starting") {
        effects.push({ type: "close_prompt" }, { type: "cancel_start", meetingId: state.meetingId as number });
        return { ...state, phase: "stopping", userStopRequested: true, gracePending: false };
      }
      if (state.phase === "recording" || state.phase === "paused") {
        return requestRecorderStop({ ...state, userStopRequested: true }, effects);
      }
      return state;
    }
    case "never_record": {
      effects.push({ type: "exclude_app", bundleId: action.bundleId });
      if (action.meetingId !== state.meetingId) return state;
      effects.push({ type: "close_prompt" });
      switch (state.phase) {
        case "starting":
          effects.push({ type: "cancel_start", meetingId: action.meetingId });
          return { ...state, phase: "stopping", userStopRequested: true, discardWhenStopped: true, gracePending: false };
        case "recording":
        case "paused":
          return requestRecorderStop({ ...state, discardWhenStopped: true }, effects);
        case "stopping":
          return { ...state, discardWhenStopped: true };
        default:
          return state;
      }
    }
    case "meeting_created": {
      if (state.phase !== "starting") return state;
      if (state.userStopRequested) {
        effects.push({ type: "close_prompt" }, { type: "cancel_start", meetingId: action.meetingId });
        return { ...state, phase: "stopping", meetingId: action.meetingId, outDir: action.outDir };
      }
      effects.push({ type: "spawn_recorder", meetingId: action.meetingId, outDir: action.outDir });
      effects.push({
        type: "show_prompt",
        meetingId: action.meetingId,
        prefill: state.prefill ?? "",
        ...(state.triggerNewApp !== undefined ? { newApp: state.triggerNewApp } : {}),
      });
      return { ...state, meetingId: action.meetingId, outDir: action.outDir };
    }
    case "start_cancelled":
      return state.phase === "stopping" && action.meetingId === state.meetingId ? resetToIdle(state) : state;
    case "meeting_failed":
      return state.phase === "starting" ? resetToIdle(state) : state;
    case "title_chosen": {
      const meetingId = action.meetingId ?? state.meetingId;
      if (meetingId !== undefined) effects.push({ type: "set_title", meetingId, title: action.title });
      return state;
    }
    case "sidecar_started": {
      if (state.phase !== "starting") return state;
      const next: RecordingState = { ...state, phase: "recording" };
      return state.stopRequested || state.userStopRequested ? requestRecorderStop(next, effects) : next;
    }
    case "sidecar_paused":
      if (state.phase !== "recording" || state.meetingId === undefined) return state;
      effects.push({ type: "set_status", meetingId: state.meetingId, status: "paused" });
      return { ...state, phase: "paused" };
    case "sidecar_resumed":
      if (state.phase !== "paused" || state.meetingId === undefined) return state;
      effects.push({ type: "set_status", meetingId: state.meetingId, status: "recording" });
      return { ...state, phase: "recording" };
    case "sidecar_stopped":
      return state.phase === "idle" ? state : settleStoppedRecording(state, action, settings, effects);
    case "sidecar_error": {
      if (!action.fatal || state.phase === "idle") return state;
      const next = { ...state, failure: action.message };
      if (next.phase === "stopping") return next;
      if (next.phase === "starting") return { ...next, stopRequested: true };
      return requestRecorderStop(next, effects);
    }
    case "process_done": {
      if (state.running !== action.meetingId) return state;
      const note = skippedTrackNote(action.skippedTracks);
      effects.push(
        { type: "store_processed", meetingId: action.meetingId },
        { type: "set_status", meetingId: action.meetingId, status: "ready", ...(note !== undefined ? { error: note } : {}) },
        { type: "write_export", meetingId: action.meetingId },
      );
      return state;
    }
    case "process_stored":
      if (state.running !== action.meetingId) return state;
      return releaseRunningProcessing(leaveProcessing(state, action.meetingId), action.meetingId, effects);
    case "recovered":
      if (state.processing.includes(action.meetingId)) return state;
      effects.push({ type: "set_status", meetingId: action.meetingId, status: "processing" });
      return enqueueProcessing(state, action.meetingId, action.expectedSpeakers ?? null, effects);
    case "retry_transcription":
      if (state.phase !== "idle" || state.processing.includes(action.meetingId)) return state;
      effects.push({ type: "set_status", meetingId: action.meetingId, status: "processing" });
      return enqueueProcessing(state, action.meetingId, action.expectedSpeakers ?? null, effects);
    case "process_error": {
      if (!state.processing.includes(action.meetingId)) return state;
      effects.push({ type: "set_status", meetingId: action.meetingId, status: "error", error: clipErrorText(action.message) });
      return releaseRunningProcessing(leaveProcessing(state, action.meetingId), action.meetingId, effects);
    }
    case "process_closed": {
      if (state.running !== action.meetingId) return state;
      effects.push({ type: "set_status", meetingId: action.meetingId, status: "error", error: clipErrorText(action.message) });
      return releaseRunningProcessing(leaveProcessing(state, action.meetingId), action.meetingId, effects);
    }
    case "delete_meeting": {
      if (!state.queue.includes(action.meetingId)) return state;
      return withoutSpeakerCount(
        {
          ...state,
          queue: state.queue.filter((id) => id !== action.meetingId),
          processing: state.processing.filter((id) => id !== action.meetingId),
        },
        action.meetingId,
      );
    }
  }
}
