// What the windows are shown of the recording controller: one copied record, built from
// the runtime's state, its current recorder session and its timers on every broadcast.
import { classifyOutputRoute, healthyTracks, outputRouteNoticeFor, type ClassifiedRoute, type OutputRouteNotice, type TrackHealth } from "./OutputRoute";
import { elapsedSeconds, type MicSkip, type RecorderInput } from "./RecorderSession";
import type { ProgressEntry } from "./RecordingEffects";
import type { RecordingRuntime } from "./RecordingRuntime";
import { trayStateOf, type Phase, type TrayState } from "./RecordingState";

export interface LevelReading {
  micDbfs: number;
  systemDbfs: number;
  at: number;
}

export interface DiscardNotice {
  minDurationS: number;
  until: string;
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

/** A copy: listeners may keep or change it without touching the runtime. */
export function snapshotOf(rt: RecordingRuntime): RecordingSnapshot {
  const session = rt.currentSession;
  const now = rt.env.now();
  const route = session?.outputDevice ? classifyOutputRoute(session.outputDevice, rt.requireSettings().outputRouteAnswers) : null;
  const discardNotice = rt.discardNotice.current();
  const snapshot: RecordingSnapshot = {
    tray: trayStateOf(rt.state),
    phase: rt.state.phase,
    meetingsVersion: rt.meetingsVersion,
    elapsedS: elapsedSeconds(session, now),
    processing: [...rt.state.processing],
    queued: [...rt.state.queue],
    progress: Object.fromEntries([...rt.progress.entries()].map(([id, entry]) => [id, { ...entry }])),
    outputRoute: route,
    outputRouteNotice: outputRouteNoticeFor(route),
    micSkipped: session ? session.micSkipped.map((skip) => ({ ...skip })) : [],
    trackHealth: session && rt.state.phase === "recording" ? { ...session.trackHealth } : healthyTracks(),
    discardNotice: discardNotice ? { ...discardNotice } : null,
    voiceprintBackfill: { ...rt.voiceprintBackfill },
    voiceprintJobs: rt.voiceprints.count(),
    updateInstalling: rt.updateInstalling,
  };
  if (rt.state.meetingId !== undefined) snapshot.meetingId = rt.state.meetingId;
  if (session) snapshot.title = session.title;
  const grace = rt.watch.graceRemainingS();
  if (grace !== undefined) snapshot.graceRemainingS = grace;
  if (session?.input) snapshot.input = { ...session.input };
  if (rt.state.phase === "starting" && session?.micAttaching?.visible) snapshot.micAttaching = session.micAttaching.name;
  if (rt.discardedMeetingId !== undefined) snapshot.discardedMeetingId = rt.discardedMeetingId;
  return snapshot;
}
