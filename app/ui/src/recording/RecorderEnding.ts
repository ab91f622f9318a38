// How a `record` child is brought to an end: the start time-out, the interrupt with a
// kill behind it, and the orderly end of a recorder no longer wanted.
import type { RecorderSession } from "./RecorderSession";
import type { RuntimeCore } from "./RuntimeCore";

export const START_TIMEOUT_MS = 60_000;
export const INTERRUPT_TO_KILL_MS = 5_000;

export function armStartTimeout(rt: RuntimeCore, session: RecorderSession): void {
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
async function interruptSessionChild(rt: RuntimeCore, session: RecorderSession): Promise<void> {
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
export function endRecorder(rt: RuntimeCore, session: RecorderSession): Promise<void> {
  session.ending ??= endInOrder(rt, session);
  return session.ending;
}

async function endInOrder(rt: RuntimeCore, session: RecorderSession): Promise<void> {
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

