// The events of a `record` child turned into actions and live facts: levels, track
// health, the input being attached, the start, route and input changes, pause and resume,
// the stop with its no-audio judgement, errors, and the child's end.
import { errorText } from "../shared/errors";
import { eventName, finiteNumber, textOf, type EngineEvent } from "../engine/EngineEvent";
import { parseOutputDevice } from "../engine/EngineValues";
import { judgeNoAudio } from "./NoAudio";
import { classifyOutputRoute, healthyTracks, parseTrackHealth } from "./OutputRoute";
import { elapsedSeconds, type MicSkip, type RecorderInput, type RecorderSession } from "./RecorderSession";
import type { RuntimeShape } from "./RuntimeShape";

/** What the user is told when the recorder ends without stopping; its scratch audio has been moved by then. */
export const RECORDER_CRASHED = "The recorder stopped unexpectedly; the audio so far is kept.";
const ATTACHING_NOTICE_MS = 1_000;

function readInput(event: EngineEvent): RecorderInput | undefined {
  const uid = textOf(event.mic_device_uid) ?? "";
  const name = textOf(event.mic_device) ?? "";
  if (uid === "" && name === "") return undefined;
  const input: RecorderInput = { uid, name };
  if (typeof event.mic_device_transport === "string") input.transport = event.mic_device_transport;
  return input;
}

function readMicSkipped(event: EngineEvent): MicSkip[] {
  if (!Array.isArray(event.mic_skipped)) return [];
  return event.mic_skipped.flatMap((entry) =>
    entry !== null && typeof entry === "object" && typeof entry.uid === "string" && typeof entry.reason === "string"
      ? [{ uid: entry.uid, name: typeof entry.name === "string" ? entry.name : null, reason: entry.reason }]
      : [],
  );
}

function storeInput(rt: RuntimeShape, session: RecorderSession): void {
  const input = session.input;
  if (input === undefined || rt.inputStored) return;
  rt.inputStored = true;
  rt.env.store.setMeetingInput(session.meetingId, { name: input.name, transport: input.transport ?? null }).catch((error) => {
    if (rt.currentSession === session) rt.inputStored = false;
    rt.env.onError(errorText(error));
  });
}

export function onRecorderEvent(rt: RuntimeShape, session: RecorderSession, event: EngineEvent): void {
  const name = eventName(event);
  // The end of any child, current or left over from a cancelled start, settles its session.
  if (name === "closed") {
    session.ended = true;
    const tail = typeof event.stderr_tail === "string" ? event.stderr_tail : "";
    void rt.debug.recorderEnded(session.meetingId, tail).finally(() => {
      session.closed = true;
      session.markClosed();
      if (rt.sessions.get(session.meetingId) === session) rt.sessions.delete(session.meetingId);
    });
  }
  // Everything else concerns the current recording only.
  if (rt.currentSession !== session) return;
  const { env } = rt;
  switch (name) {
    // Live facts while it starts and runs: levels, track health, the input being attached
    // (shown only once attaching takes longer than a moment).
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
    // The recording runs: its clock, input, route and skipped inputs are known from here.
    case "started": {
      rt.clearStartTimeout();
      clearAttaching(rt, session);
      session.startedAt = env.now();
      session.input = readInput(event);
      updateOutputRoute(rt, session, event.output_device, true, undefined);
      storeInput(rt, session);
      session.micSkipped = readMicSkipped(event);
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
    // Changes while it runs.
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
    // The ways it ends: an orderly stop, a fatal error, or the child gone without `stopped` (a crash).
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

function clearAttaching(rt: RuntimeShape, session: RecorderSession): void {
  if (session.micAttaching?.timer) rt.env.clearTimer(session.micAttaching.timer);
  session.micAttaching = undefined;
}

function updateOutputRoute(
  rt: RuntimeShape,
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

async function onStopped(rt: RuntimeShape, session: RecorderSession, event: EngineEvent): Promise<void> {
  session.trackHealth = healthyTracks();
  rt.stoppedSeen = true;
  rt.clearStartTimeout();
  const durationS = finiteNumber(event.duration_s) ?? elapsedSeconds(session, rt.env.now());
  const pausedS = finiteNumber(event.paused_s) ?? 0;
  const noAudio = await judgeNoAudio(rt, session.meetingId, event);
  if (rt.currentSession !== session) return;
  rt.dispatch({ type: "sidecar_stopped", durationS, pausedS, at: rt.nowIso(), ...(noAudio ? { noAudio } : {}) });
}
