// What the windows are shown of the recording controller: one copied record, which the
// runtime builds from its state, its current recorder session and its timers on every
// broadcast; and the level readings it passes on beside it.
import type { DiscardNotice } from "./DiscardNotice";
import type { ClassifiedRoute, OutputRouteNotice, TrackHealth } from "./OutputRoute";
import type { ProgressEntry } from "./ProcessingProgress";
import type { MicSkip, RecorderInput } from "./RecorderSession";
import type { Phase, TrayState } from "./RecordingState";

export type { DiscardNotice } from "./DiscardNotice";

export interface LevelReading {
  micDbfs: number;
  systemDbfs: number;
  at: number;
}

export interface VoiceprintBackfillStatus {
  running: boolean;
  remaining: number;
  meetingId: number | null;
}

export interface RecordingSnapshot {
  tray: TrayState;
  phase: Phase;
  meetingId?: number;
  title?: string;
  meetingsVersion: number;
  elapsedS: number;
  graceRemainingS?: number;
  processing: number[];
  queued: number[];
  progress: Record<number, ProgressEntry>;
  input?: RecorderInput;
  outputRoute: ClassifiedRoute | null;
  outputRouteNotice: OutputRouteNotice | null;
  micSkipped: MicSkip[];
  micAttaching?: string;
  trackHealth: TrackHealth;
  discardedMeetingId?: number;
  discardNotice: DiscardNotice | null;
  voiceprintBackfill: VoiceprintBackfillStatus;
  voiceprintJobs: number;
  updateInstalling: boolean;
}
