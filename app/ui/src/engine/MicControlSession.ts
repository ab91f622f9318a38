// One long-running `mic-control` child that follows the selected microphone, publishes
// its hardware mute state and takes mute commands; restarted or refreshed a bounded
// number of times when it fails.
import type { EngineChild } from "./EngineClient";
import { startMicControl } from "./EngineCommands";
import type { MicMuteState } from "./EngineValues";

export const MUTE_CONTROL_UNAVAILABLE_STATE: MicMuteState = Object.freeze({
  canSet: false,
  deviceUid: "",
  deviceName: "",
  reason: "control_unavailable",
}) as MicMuteState;

export const MUTE_CONTROL_UNAVAILABLE = "Microphone mute control is unavailable.";
const FAILURE_LIMIT = 3;

export type StartMicControl = typeof startMicControl;

export interface MicControlSession {
  state(): MicMuteState;
  subscribe(listener: (state: MicMuteState) => void): () => void;
  selectInput(uid: string): Promise<void>;
  setMuted(muted: boolean): Promise<void>;
}

export async function openMicControlSession(
  preferredInputUids: readonly string[],
  start: StartMicControl = startMicControl,
): Promise<MicControlSession> {
  let published: MicMuteState = MUTE_CONTROL_UNAVAILABLE_STATE;
  let child: EngineChild | null = null;
  let generation = 0;
  let failures = 0;
  let inputs = [...preferredInputUids];
  const subscribers = new Set<(state: MicMuteState) => void>();

  const publish = (state: MicMuteState) => {
    if (state === published) return;
    published = state;
    for (const listener of [...subscribers]) listener(state);
  };

  const recover = (restart: boolean) => {
    // A child that ended is gone whether or not another one is started.
    if (restart) child = null;
    publish(MUTE_CONTROL_UNAVAILABLE_STATE);
    if (failures >= FAILURE_LIMIT) return;
    failures += 1;
    if (restart) {
      void launch();
    } else {
      void child?.send("refresh").catch(() => undefined);
    }
  };

  const launch = async () => {
    const mine = ++generation;
    const current = () => mine === generation;
    // A child may end before the shell has answered its start; it must not be kept then.
    let ended = false;
    let spawned: EngineChild;
    try {
      spawned = await start(
        inputs,
        (state) => {
          if (!current()) return;
          failures = 0;
          publish(state);
        },
        () => {
          if (current()) recover(false);
        },
        () => {
          ended = true;
          if (current()) recover(true);
        },
      );
    } catch {
      if (current()) {
        child = null;
        publish(MUTE_CONTROL_UNAVAILABLE_STATE);
      }
      return;
    }
    if (!current()) {
      void spawned.kill().catch(() => undefined);
      return;
    }
    if (!ended) child = spawned;
  };

  const write = async (line: string) => {
    if (child === null) throw new Error(MUTE_CONTROL_UNAVAILABLE);
    try {
      await child.send(line);
    } catch (error) {
      recover(false);
      throw error;
    }
  };

  await launch();
  return {
    state: () => published,
    subscribe(listener) {
      subscribers.add(listener);
      return () => void subscribers.delete(listener);
    },
    selectInput(uid) {
      if (child === null) return Promise.reject(new Error(MUTE_CONTROL_UNAVAILABLE));
      inputs = [uid];
      return write(`select-input ${uid}`);
    },
    setMuted: (muted) => write(`set-mic-mute ${muted ? 1 : 0}`),
  };
}
