// Spawning the `record` child for a new meeting: the permission check (a refusal
// unwinds the meeting in `blockStart`), the preferred inputs reconciled with the devices
// present, the spawn itself, and the lines sent to it (held until the child exists).
import { errorText } from "../shared/errors";
import type { EngineChild } from "../engine/EngineClient";
import { recorderExclusions } from "../settings/DefaultExcludes";
import { reconcilePreferredInputs } from "../settings/PreferredInputs";
import { armStartTimeout, endRecorder } from "./RecorderEnding";
import { onRecorderEvent } from "./RecorderEvents";
import type { RecorderSession } from "./RecorderSession";
import type { RuntimeShape } from "./RuntimeShape";

type Outcome = "abort" | undefined;

export async function spawnRecorder(rt: RuntimeShape, meetingId: number, outDir: string): Promise<Outcome> {
  const session = rt.currentSession;
  if (rt.shuttingDown || session === null) return "abort";
  const spawning = spawnFor(rt, session, meetingId, outDir);
  session.spawning = spawning;
  return spawning;
}

async function spawnFor(rt: RuntimeShape, session: RecorderSession, meetingId: number, outDir: string): Promise<Outcome> {
  const { env } = rt;
  // Every await below may outlive the start (cancelled, failed, superseded): `current` is asked again after each.
  const current = () => rt.currentSession === session && rt.state.phase === "starting" && rt.state.meetingId === meetingId;

  // 1. Permissions: a missing one blocks the start before any child exists.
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

  // 2. The debug capture, when the user asked for one.
  const settings = rt.requireSettings();
  if (settings.debugCapture) rt.debug.openForRecording(meetingId, outDir, session.triggerApp, () => current());
  if (!current()) return "abort";
  rt.debug.timeline("meeting_row_created");

  // 3. The preferred inputs, matched against the devices present now (renamed ids are rebound and saved).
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

  // 4. The spawn; its events go to the session they were spawned for.
  const scratchDir = `${(await env.files.scratchDirectory()).replace(/\/+$/, "")}/${meetingId}`;
  const latest = rt.requireSettings();
  let child: EngineChild;
  try {
    child = await env.sidecar.record({
      outDir,
      scratchDir,
      inputUids,
      excludedBundleIds: recorderExclusions(latest.excludedBundleIds),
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
  // 5. The lines sent while it spawned, then the wait for `started` under the time-out.
  for (const line of session.queued.splice(0)) void child.send(line).catch((error) => env.onError(errorText(error)));
  armStartTimeout(rt, session);
  return undefined;
}

async function blockStart(
  rt: RuntimeShape,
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

export function sendRecorder(rt: RuntimeShape, line: string): void {
  const session = rt.currentSession;
  if (session === null || session.ended) return;
  if (session.handle) void session.handle.send(line).catch((error) => rt.env.onError(errorText(error)));
  else session.queued.push(line);
}
