// The recording runtime's state and the small operations every module beside it shares:
// what the parts it owns (debug capture, microphone watch, tray, voiceprints, upkeep) are
// given of it. RecordingRuntime implements it; none of them imports the runtime itself.
import type { Settings } from "../settings/Settings";
import type { Collector, ProcessingResult, ProgressEntry } from "./ProcessingProgress";
import type { RecorderSession } from "./RecorderSession";
import type { RecordingEnvironment } from "./RecordingEnvironment";
import type { LevelReading, VoiceprintBackfillStatus } from "./RecordingSnapshot";
import type { Action, RecordingState } from "./RecordingState";

export interface RuntimeCore {
  readonly env: RecordingEnvironment;
  state: RecordingState;
  settings: Settings | null;
  settingsWriteCount: number;
  shuttingDown: boolean;
  updateInstalling: boolean;
  meetingsVersion: number;
  discardedMeetingId: number | undefined;

  // recorder
  readonly sessions: Map<number, RecorderSession>;
  currentSession: RecorderSession | null;
  stoppedSeen: boolean;
  inputStored: boolean;
  startTimer: unknown;

  // effects
  readonly cancelledStarts: Set<number>;
  readonly collectors: Map<number, Collector>;
  readonly results: Map<number, ProcessingResult>;
  readonly progress: Map<number, ProgressEntry>;

  voiceprintBackfill: VoiceprintBackfillStatus;

  nowIso(): string;
  requireSettings(): Settings;
  settingsReady(): Promise<void>;
  /** True when `promise` settled within `ms`. */
  waitFor(promise: Promise<unknown>, ms: number): Promise<boolean>;
  meetingPath(meetingId: number): Promise<string | undefined>;
  clearStartTimeout(): void;
  isIdle(): boolean;
  publishLevel(reading: LevelReading): void;
  forgetLevel(): void;
  broadcast(): void;
  dispatch(action: Action): void;
  /** True once start-up succeeded; false when it failed. */
  started(): Promise<boolean>;
  cancelVoiceprintJobs(reason: string, meetingId?: number): void;
}
