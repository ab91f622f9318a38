// One `record` child as the controller sees it: the session record the other recorder
// modules share (its handle, lines queued before the spawn, pause clock, live input and
// route facts), and the recording time it shows. The child's life in order:
// RecorderSpawn (checks and spawn) -> RecorderEvents (what it reports) -> RecorderEnding
// (start time-out, interrupt, kill); NoAudio judges what a stopped child left behind and
// InputChoices holds the user's input and route choices.
import type { EngineChild } from "../engine/EngineClient";
import type { AudioDevice, OutputDevice } from "../engine/EngineValues";
import { healthyTracks, type TrackHealth } from "./OutputRoute";

export interface MicSkip {
  uid: string;
  name: string | null;
  reason: string;
}

export interface RecorderInput {
  uid: string;
  name: string;
  transport?: string;
}

export interface RecorderSession {
  meetingId: number;
  handle?: EngineChild;
  queued: string[];
  /** The child has ended: its `closed` event arrived (lines sent now reach nobody). */
  ended: boolean;
  closed: boolean;
  closedPromise: Promise<void>;
  markClosed: () => void;
  closeTailTimeoutLogged: boolean;
  startedAt: number;
  pausedMs: number;
  pausedAt?: number;
  title: string;
  micSkipped: MicSkip[];
  trackHealth: TrackHealth;
  triggerApp: string | null;
  input?: RecorderInput;
  device?: AudioDevice;
  outputDevice?: OutputDevice;
  micAttaching?: { name: string; visible: boolean; timer: unknown };
  /** `spawn_recorder` running for this session. */
  spawning?: Promise<unknown>;
  /** The orderly end of an unwanted recorder, once begun. */
  ending?: Promise<void>;
}

export function newRecorderSession(meetingId: number, title: string, triggerApp: string | null, now: number): RecorderSession {
  let markClosed: () => void = () => undefined;
  const closedPromise = new Promise<void>((resolve) => (markClosed = resolve));
  return {
    meetingId,
    queued: [],
    ended: false,
    closed: false,
    closedPromise,
    markClosed,
    closeTailTimeoutLogged: false,
    startedAt: now,
    pausedMs: 0,
    title,
    micSkipped: [],
    trackHealth: healthyTracks(),
    triggerApp,
  };
}

export function elapsedSeconds(session: RecorderSession | null, now: number): number {
  if (session === null) return 0;
  const paused = session.pausedMs + (session.pausedAt !== undefined ? now - session.pausedAt : 0);
  return Math.max(0, (now - session.startedAt - paused) / 1000);
}
