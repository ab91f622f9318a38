// The recording controller's state record, its actions and its effects.

export type Phase = "idle" | "starting" | "recording" | "paused" | "stopping";
export type TrayState = "idle" | "processing" | "recording" | "paused";
export type Track = "mic" | "system";

export interface Holder {
  pid: number;
  bundleId: string;
  since: string;
  appName?: string;
}

export interface NewApp {
  bundleId: string;
  name: string;
}

export interface RecordingState {
  readonly phase: Phase;
  readonly holders: readonly Holder[];
  readonly graceToken: number;
  readonly gracePending: boolean;
  readonly processing: readonly number[];
  readonly stopRequested: boolean;
  readonly userStopRequested: boolean;
  readonly lastAutoStart: Readonly<Record<string, string>>;
  readonly queue: readonly number[];
  readonly running: number | null;
  readonly expectedSpeakers: Readonly<Record<number, number | null>>;
  readonly meetingId?: number;
  readonly outDir?: string;
  readonly triggerApp?: string;
  readonly triggerNewApp?: NewApp;
  readonly discardWhenStopped?: boolean;
  readonly meetingStartedAt?: string;
  readonly prefill?: string;
  readonly failure?: string;
}

export const initialRecordingState = (): RecordingState => ({
  phase: "idle",
  holders: [],
  graceToken: 0,
  gracePending: false,
  processing: [],
  stopRequested: false,
  userStopRequested: false,
  lastAutoStart: {},
  queue: [],
  running: null,
  expectedSpeakers: {},
});

export type MeetingStatusUpdate = "paused" | "recording" | "processing" | "ready" | "error";
export type DiscardReason = "excluded_app" | "too_short" | "no_audio";

export type Effect =
  | { type: "remember_seen"; bundleId: string; at: string }
  | { type: "exclude_app"; bundleId: string }
  | { type: "create_meeting"; prefill: string; triggerApp: string | null; at: string }
  | { type: "spawn_recorder"; meetingId: number; outDir: string }
  | { type: "show_prompt"; meetingId: number; prefill: string; newApp?: NewApp }
  | { type: "close_prompt" }
  | { type: "cancel_start"; meetingId: number }
  | { type: "send_recorder"; line: "stop" | "pause" | "resume" }
  | { type: "start_grace"; token: number; ms: number }
  | { type: "cancel_grace" }
  | { type: "schedule_auto_start_retry"; bundleId: string; delayMs: number }
  | { type: "set_title"; meetingId: number; title: string }
  | { type: "set_status"; meetingId: number; status: MeetingStatusUpdate; error?: string }
  | { type: "finish_recording"; meetingId: number; durationS: number; pausedS: number }
  | { type: "discard"; meetingId: number; reason: DiscardReason; manual: boolean; minDurationS: number }
  | { type: "spawn_processor"; meetingId: number; expectedSpeakers?: number }
  | { type: "store_processed"; meetingId: number }
  | { type: "write_export"; meetingId: number }
  | { type: "tray"; state: TrayState };

export interface NoAudio {
  micBytes: number;
  systemBytes: number;
}

export type Action =
  | { type: "mic_active"; bundleId: string; pid: number; at: string; appName?: string }
  | { type: "mic_inactive"; bundleId: string; pid: number }
  | { type: "auto_start_retry"; bundleId: string; at: string }
  | { type: "grace_elapsed"; token: number }
  | { type: "user_start"; at: string }
  | { type: "user_pause" }
  | { type: "user_resume" }
  | { type: "user_stop" }
  | { type: "never_record"; bundleId: string; meetingId: number }
  | { type: "title_chosen"; title: string; meetingId?: number }
  | { type: "meeting_created"; meetingId: number; outDir: string }
  | { type: "meeting_failed"; message: string; at: string }
  | { type: "start_cancelled"; meetingId: number }
  | { type: "sidecar_started" }
  | { type: "sidecar_paused" }
  | { type: "sidecar_resumed" }
  | { type: "sidecar_stopped"; durationS: number; pausedS: number; at: string; noAudio?: NoAudio }
  | { type: "sidecar_error"; message: string; fatal: boolean }
  | { type: "process_done"; meetingId: number; skippedTracks?: Track[] }
  | { type: "process_stored"; meetingId: number }
  | { type: "process_error"; meetingId: number; message: string }
  | { type: "process_closed"; meetingId: number; message: string }
  | { type: "recovered"; meetingId: number; expectedSpeakers?: number | null }
  | { type: "retry_transcription"; meetingId: number; expectedSpeakers?: number | null }
  | { type: "delete_meeting"; meetingId: number };

export type EffectOf<T extends Effect["type"]> = Extract<Effect, { type: T }>;
export type ActionOf<T extends Action["type"]> = Extract<Action, { type: T }>;

/** What the reducer reads of the settings. */
export interface ReducerSettings {
  autoRecord: boolean;
  excludedBundleIds: readonly string[];
  seenBundleIds: Readonly<Record<string, string>>;
  minDurationS: number;
  stopGraceS: number;
}

export function trayStateOf(state: RecordingState): TrayState {
  if (state.phase === "paused") return "paused";
  if (state.phase === "idle") return state.processing.length > 0 ? "processing" : "idle";
  return "recording";
}
