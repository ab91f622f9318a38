// The controller's side of one `record` child: spawning it for a new meeting, the lines
// it is sent, its events turned into actions, the start time-out, the judgement whether a
// stopped recording holds audio, and the live facts the windows show.
import { errorText } from "../shared/errors";
import type { EngineChild } from "../engine/EngineClient";
import { eventName, finiteNumber, textOf, type EngineEvent } from "../engine/EngineEvent";
import { parseOutputDevice, type AudioDevice, type OutputDevice } from "../engine/EngineValues";
import { reconcilePreferredInputs } from "../settings/PreferredInputs";
import type { OutputRouteAnswer } from "../settings/Settings";
import { classifyOutputRoute, healthyTracks, parseTrackHealth, type TrackHealth } from "./OutputRoute";
import type { NoAudio } from "./RecordingState";
import type { RecordingRuntime } from "./RecordingRuntime";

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

export const START_TIMEOUT_MS = 60_000;
/** What the user is told when the recorder ends without stopping; its scratch audio has been moved by then. */
export const RECORDER_CRASHED = "The recorder stopped unexpectedly; the audio so far is kept.";
export const INTERRUPT_TO_KILL_MS = 5_000;
const ATTACHING_NOTICE_MS = 1_000;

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

// --- spawn_recorder ---

type Outcome = "abort" | undefined;

export async function spawnRecorder(rt: RecordingRuntime, meetingId: number, outDir: string): Promise<Outcome> {
  const session = rt.currentSession;
  if (rt.shuttingDown || session === null) return "abort";
  const spawning = spawnFor(rt, session, meetingId, outDir);
  session.spawning = spawning;
  return spawning;
}

async function spawnFor(rt: RecordingRuntime, session: RecorderSession, meetingId: number, outDir: string): Promise<Outcome> {
  const { env } = rt;
  const current = () => rt.currentSession === session && rt.state.phase === "starting" && rt.state.meetingId === meetingId;
  let permissions;
  try {
    permissions = await env.permissions.read();
  } catch (error) {
    if (!current()) return "abort";
    return blockStart(rt, session, meetingId, outDir, `Recording blocked: permission status could not be checked. ${errorText(error)}.`);
  }
  if (!current()) return "abort";
  const reason =
    permissions.microphone !== "granted"
      ? `microphone permission is ${permissions.microphone}`
      : permissions.systemAudio !== "granted"
        ? `system audio permission is ${permissions.systemAudio}`
        : null;
  if (reason !== null) return blockStart(rt, session, meetingId, outDir, `Recording blocked: ${reason}.`);

  const settings = rt.requireSettings();
  if (settings.debugCapture) rt.debug.openForRecording(meetingId, outDir, session.triggerApp, () => current());
  if (!current()) return "abort";
  rt.debug.timeline("meeting_row_created");

  let inputUids = settings.preferredInputUids;
  try {
    const devices = await env.files.listAudioDevices();
    const reconciled = reconcilePreferredInputs(settings.preferredInputUids, settings.preferredInputNames, devices);
    if (reconciled.changed) {
      const rebound = reconciled.rebound.length > 0;
      rt.settings = { ...rt.requireSettings(), preferredInputUids: reconciled.uids, preferredInputNames: reconciled.names };
      await env.store.saveSettings(rebound ? { preferredInputNames: reconciled.names, preferredInputUids: reconciled.uids } : { preferredInputNames: reconciled.names });
    }
    inputUids = reconciled.uids;
  } catch {
    inputUids = settings.preferredInputUids;
  }
  if (rt.currentSession !== session) return "abort";

  const scratchDir = `${(await env.files.scratchDirectory()).replace(/\/+$/, "")}/${meetingId}`;
  const latest = rt.requireSettings();
  let child: EngineChild;
  try {
    child = await env.sidecar.record({
      outDir,
      scratchDir,
      inputUids,
      excludedBundleIds: latest.excludedBundleIds,
      autoSwitch: latest.autoSwitchPreferredInput,
      listener: (event) => onRecorderEvent(rt, session, event),
    });
  } catch (error) {
    if (rt.currentSession !== session) return "abort";
    env.onError(errorText(error));
    rt.dispatch({ type: "sidecar_error", message: errorText(error), fatal: true });
    rt.dispatch({ type: "sidecar_stopped", durationS: 0, pausedS: 0, at: rt.nowIso() });
    return "abort";
  }
  session.handle = child;
  if (rt.currentSession !== session) {
    // A cancelled start still lets the recorder end in order: its scratch audio must not stay behind.
    void endRecorder(rt, session);
    return "abort";
  }
  for (const line of session.queued.splice(0)) void child.send(line).catch((error) => env.onError(errorText(error)));
  armStartTimeout(rt, session);
  return undefined;
}

async function blockStart(
  rt: RecordingRuntime,
  session: RecorderSession,
  meetingId: number,
  outDir: string,
  message: string,
): Promise<"abort"> {
  const { env } = rt;
  const current = () => rt.currentSession === session && rt.state.phase === "starting" && rt.state.meetingId === meetingId;
  const step = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (error) {
      env.onError(errorText(error));
    }
  };
  if (!current()) return "abort";
  await step(() => env.ui.showStartBlocked(message));
  if (!current()) return "abort";
  await step(() => env.ui.closePrompt());
  if (!current()) return "abort";
  await step(() => env.files.removeEmptyDirectory(outDir));
  if (!current()) return "abort";
  await step(async () => {
    await env.store.setStatus(meetingId, "discarded", null);
    await env.store.markAudioDeleted(meetingId);
  });
  if (!current()) return "abort";
  rt.sessions.delete(meetingId);
  await step(() => env.store.deleteMeetingRows(meetingId));
  if (!current()) return "abort";
  rt.currentSession = null;
  rt.discardedMeetingId = undefined;
  rt.meetingsVersion += 1;
  rt.dispatch({ type: "meeting_failed", message, at: rt.nowIso() });
  return "abort";
}

export function sendRecorder(rt: RecordingRuntime, line: string): void {
  const session = rt.currentSession;
  if (session === null || session.ended) return;
  if (session.handle) void session.handle.send(line).catch((error) => rt.env.onError(errorText(error)));
  else session.queued.push(line);
}

// --- time-out, interrupt ---

function armStartTimeout(rt: RecordingRuntime, session: RecorderSession): void {
  rt.clearStartTimeout();
  rt.startTimer = rt.env.setTimer(() => {
    rt.startTimer = null;
    if (rt.state.phase !== "starting") return;
    void interruptSessionChild(rt, session);
    rt.dispatch({ type: "sidecar_error", message: "The recorder did not start.", fatal: true });
    rt.dispatch({ type: "sidecar_stopped", durationS: 0, pausedS: 0, at: rt.nowIso() });
  }, START_TIMEOUT_MS);
}

/** SIGINT now; a kill 5 s later unless this is the current recording and it reported `stopped`. */
async function interruptSessionChild(rt: RecordingRuntime, session: RecorderSession): Promise<void> {
  const child = session.handle;
  if (!child) return;
  try {
    await child.interrupt();
  } catch (error) {
    console.error("Recorder interrupt failed:", error);
  }
  rt.env.setTimer(() => {
    if (rt.currentSession === session && rt.stoppedSeen) return;
    if (!session.closed) void child.kill().catch(() => undefined);
  }, INTERRUPT_TO_KILL_MS);
}

/**
 * Ends the recorder of a session that is no longer wanted: an interrupt lets it move its
 * scratch audio into the meeting folder; only a recorder that ignores it is killed. Resolves
 * once the child has ended (or after the kill, should the end never be reported).
 */
export function endRecorder(rt: RecordingRuntime, session: RecorderSession): Promise<void> {
  session.ending ??= endInOrder(rt, session);
  return session.ending;
}

async function endInOrder(rt: RecordingRuntime, session: RecorderSession): Promise<void> {
  const child = session.handle;
  if (!child || session.closed) return;
  try {
    await child.interrupt();
  } catch (error) {
    console.error("Recorder interrupt failed:", error);
  }
  if (await rt.waitFor(session.closedPromise, INTERRUPT_TO_KILL_MS)) return;
  await child.kill().catch(() => undefined);
  await rt.waitFor(session.closedPromise, INTERRUPT_TO_KILL_MS);
}

// --- events ---

function readInput(event: EngineEvent): RecorderInput | undefined {
  const uid = textOf(event.mic_device_uid) ?? "";
  const name = textOf(event.mic_device) ?? "";
  if (uid === "" && name === "") return undefined;
  const input: RecorderInput = { uid, name };
  if (typeof event.mic_device_transport === "string") input.transport = event.mic_device_transport;
  return input;
}

function storeInput(rt: RecordingRuntime, session: RecorderSession): void {
  const input = session.input;
  if (input === undefined || rt.inputStored) return;
  rt.inputStored = true;
  rt.env.store.setMeetingInput(session.meetingId, { name: input.name, transport: input.transport ?? null }).catch((error) => {
    if (rt.currentSession === session) rt.inputStored = false;
    rt.env.onError(errorText(error));
  });
}

function onRecorderEvent(rt: RecordingRuntime, session: RecorderSession, event: EngineEvent): void {
  const name = eventName(event);
  if (name === "closed") {
    session.ended = true;
    const tail = typeof event.stderr_tail === "string" ? event.stderr_tail : "";
    void rt.debug.recorderEnded(session.meetingId, tail).finally(() => {
      session.closed = true;
      session.markClosed();
      if (rt.sessions.get(session.meetingId) === session) rt.sessions.delete(session.meetingId);
    });
  }
  if (rt.currentSession !== session) return;
  const { env } = rt;
  switch (name) {
    case "level": {
      const mic = finiteNumber(event.mic_dbfs);
      const system = finiteNumber(event.system_dbfs);
      if (mic !== undefined && system !== undefined) rt.publishLevel({ micDbfs: mic, systemDbfs: system, at: env.now() });
      return;
    }
    case "track_health": {
      if (rt.state.phase !== "recording") return;
      const health = parseTrackHealth(event.mic, event.system);
      if (health === undefined || (health.mic === session.trackHealth.mic && health.system === session.trackHealth.system)) return;
      session.trackHealth = health;
      rt.broadcast();
      return;
    }
    case "mic_attaching": {
      const device = textOf(event.device) ?? "";
      if (device === "" || rt.state.phase !== "starting") return;
      const record = session.micAttaching ?? { name: device, visible: false, timer: null };
      record.name = device;
      session.micAttaching = record;
      rt.debug.timeline(`mic_attaching ${device}`);
      if (record.visible) {
        rt.broadcast();
      } else if (record.timer === null) {
        record.timer = env.setTimer(() => {
          if (rt.currentSession === session && session.micAttaching === record && rt.state.phase === "starting") {
            record.visible = true;
            rt.broadcast();
          }
        }, ATTACHING_NOTICE_MS);
      }
      return;
    }
    case "started": {
      rt.clearStartTimeout();
      clearAttaching(rt, session);
      session.startedAt = env.now();
      session.input = readInput(event);
      updateOutputRoute(rt, session, event.output_device, true, undefined);
      storeInput(rt, session);
      session.micSkipped = Array.isArray(event.mic_skipped)
        ? event.mic_skipped.flatMap((entry) =>
            entry !== null && typeof entry === "object" && typeof entry.uid === "string" && typeof entry.reason === "string"
              ? [{ uid: entry.uid, name: typeof entry.name === "string" ? entry.name : null, reason: entry.reason }]
              : [],
          )
        : [];
      rt.debug.timeline("recorder_started");
      const uid = session.input?.uid;
      if (uid !== undefined && uid !== "") {
        void env.debug.inputDevice(uid).then(
          (device) => {
            if (device !== undefined) session.device = device;
          },
          () => undefined,
        );
      }
      rt.dispatch({ type: "sidecar_started" });
      return;
    }
    case "output_route_changed":
      updateOutputRoute(rt, session, event.output_device, false, event.track_offset_s);
      return;
    case "mic_changed":
      session.trackHealth = { ...session.trackHealth, mic: "ok" };
      session.input = readInput(event);
      storeInput(rt, session);
      session.micSkipped = [];
      rt.broadcast();
      return;
    case "paused":
      session.pausedAt = env.now();
      session.trackHealth = healthyTracks();
      rt.dispatch({ type: "sidecar_paused" });
      return;
    case "resumed":
      session.trackHealth = healthyTracks();
      if (session.pausedAt !== undefined) {
        session.pausedMs += env.now() - session.pausedAt;
        session.pausedAt = undefined;
      }
      rt.dispatch({ type: "sidecar_resumed" });
      return;
    case "stopped":
      void onStopped(rt, session, event);
      return;
    case "error":
      if (event.fatal === true) {
        clearAttaching(rt, session);
        rt.dispatch({ type: "sidecar_error", message: textOf(event.message) || "recording failed", fatal: true });
      } else {
        env.onError(textOf(event.message) || "recording warning");
      }
      return;
    case "closed":
      clearAttaching(rt, session);
      session.trackHealth = healthyTracks();
      rt.forgetLevel();
      if (rt.stoppedSeen) return;
      rt.clearStartTimeout();
      void (async () => {
        await rt.upkeep.settleLeftoverScratch(session.meetingId);
        env.onError(RECORDER_CRASHED);
        rt.dispatch({ type: "sidecar_error", message: "The recorder stopped unexpectedly.", fatal: true });
        rt.dispatch({ type: "sidecar_stopped", durationS: elapsedSeconds(session, env.now()), pausedS: 0, at: rt.nowIso() });
      })();
      return;
  }
}

function clearAttaching(rt: RecordingRuntime, session: RecorderSession): void {
  if (session.micAttaching?.timer) rt.env.clearTimer(session.micAttaching.timer);
  session.micAttaching = undefined;
}

function updateOutputRoute(
  rt: RecordingRuntime,
  session: RecorderSession,
  value: unknown,
  initial: boolean,
  trackOffset: unknown,
): void {
  const device = parseOutputDevice(value);
  if (device === undefined) return;
  const previous = session.outputDevice;
  if (
    !initial &&
    previous !== undefined &&
    previous.uid === device.uid &&
    previous.dataSourceID === device.dataSourceID &&
    previous.transport === device.transport
  ) {
    return;
  }
  session.outputDevice = device;
  const offset = initial ? 0 : typeof trackOffset === "number" && Number.isFinite(trackOffset) && trackOffset >= 0 ? trackOffset : 0;
  rt.debug.outputRoute(session.meetingId, {
    at: rt.nowIso(),
    track_offset_s: offset,
    output_device: value,
    classification: classifyOutputRoute(device, rt.requireSettings().outputRouteAnswers).kind,
  });
  rt.broadcast();
}

async function onStopped(rt: RecordingRuntime, session: RecorderSession, event: EngineEvent): Promise<void> {
  session.trackHealth = healthyTracks();
  rt.stoppedSeen = true;
  rt.clearStartTimeout();
  const durationS = finiteNumber(event.duration_s) ?? elapsedSeconds(session, rt.env.now());
  const pausedS = finiteNumber(event.paused_s) ?? 0;
  const noAudio = await judgeNoAudio(rt, session.meetingId, event);
  if (rt.currentSession !== session) return;
  rt.dispatch({ type: "sidecar_stopped", durationS, pausedS, at: rt.nowIso(), ...(noAudio ? { noAudio } : {}) });
}

const pairOf = (a: unknown, b: unknown): [number, number] | undefined => {
  const x = finiteNumber(a);
  const y = finiteNumber(b);
  return x !== undefined && y !== undefined ? [x, y] : undefined;
};

/**
 * Undefined when the recording holds audio, else the sizes of its tracks. Frames written
 * decide before sizes: a FLAC file that holds only its header has bytes but no audio.
 */
export async function judgeNoAudio(rt: RecordingRuntime, meetingId: number | undefined, event: EngineEvent): Promise<NoAudio | undefined> {
  const bytes = pairOf(event.mic_bytes, event.system_bytes);
  const frames = pairOf(event.mic_frames_written, event.system_frames_written);
  const sizes = (): NoAudio => ({ micBytes: Math.max(0, bytes?.[0] ?? 0), systemBytes: Math.max(0, bytes?.[1] ?? 0) });
  if (frames !== undefined) return frames[0] > 0 || frames[1] > 0 ? undefined : sizes();
  if (bytes !== undefined) return bytes[0] > 0 || bytes[1] > 0 ? undefined : sizes();
  if (meetingId === undefined) return undefined;
  try {
    const folder = await rt.meetingPath(meetingId);
    if (folder === undefined) return undefined;
    const { files } = rt.env;
    const durations = await Promise.all(
      (["mic", "system"] as const).map(async (track) => (await rt.env.inspectTrack(await files.trackPath(folder, track)))?.duration_s),
    );
    const audible = (await files.audioBytes(folder)) > 0 && durations.some((d) => typeof d === "number" && d > 0);
    return audible ? undefined : { micBytes: 0, systemBytes: 0 };
  } catch {
    return { micBytes: 0, systemBytes: 0 };
  }
}

// --- user operations ---

export async function userSwitchInput(rt: RecordingRuntime, uid: string): Promise<void> {
  if (uid === "") return;
  await rt.settingsReady();
  const session = rt.currentSession;
  if (session !== null) {
    if (!session.handle || session.input?.uid === uid) return;
    await session.handle.send(`switch-input ${uid}`);
    return;
  }
  const settings = rt.requireSettings();
  if (rt.state.phase !== "idle" || settings.preferredInputUids[0] === uid) return;
  const devices = await rt.env.files.listAudioDevices();
  const reconciled = reconcilePreferredInputs(settings.preferredInputUids, settings.preferredInputNames, devices);
  const uids = [uid, ...reconciled.uids.filter((id) => id !== uid)];
  const names = { ...reconciled.names };
  const device = devices.find((candidate) => candidate.uid === uid && candidate.inputChannels > 0);
  if (device !== undefined) names[uid] = { name: device.name, transport: device.transport };
  rt.settings = { ...rt.requireSettings(), preferredInputUids: uids, preferredInputNames: names };
  await rt.env.store.saveSettings({ preferredInputUids: uids, preferredInputNames: names });
  rt.broadcast();
}

let answerChain: Promise<void> = Promise.resolve();

function writeAnswers(rt: RecordingRuntime, change: (answers: Record<string, OutputRouteAnswer>) => Record<string, OutputRouteAnswer>): Promise<void> {
  const run = async () => {
    await rt.settingsReady();
    const answers = change({ ...rt.requireSettings().outputRouteAnswers });
    rt.settings = { ...rt.requireSettings(), outputRouteAnswers: answers };
    rt.settingsWriteCount += 1;
    await rt.env.store.saveSettings({ outputRouteAnswers: answers });
    rt.broadcast();
  };
  const next = answerChain.then(run, run);
  answerChain = next.catch(() => undefined);
  return next;
}

export function answerOutputRoute(rt: RecordingRuntime, uid: string, answer: string): Promise<void> {
  if (uid === "" || (answer !== "headphones" && answer !== "speakers")) return Promise.resolve();
  return writeAnswers(rt, (answers) => ({ ...answers, [uid]: answer }));
}

export const resetOutputRouteAnswers = (rt: RecordingRuntime): Promise<void> => writeAnswers(rt, () => ({}));
