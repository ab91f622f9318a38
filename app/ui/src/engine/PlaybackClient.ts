// Plays a meeting's two tracks through one engine `playback` child: numbered command
// lines, their acknowledgements, and the engine's state publications as a snapshot.
import { isValidPlaybackSpeed } from "../settings/PlaybackSpeed";
import type { EngineChild } from "./EngineClient";
import { spawnPlayback } from "./EngineCommands";
import { eventName, isPlainObject, isSafeInteger, textOf, type EngineEvent, type EngineListener } from "./EngineEvent";

export interface PlaybackSource {
  paths: { mic: string; system: string };
}

export type PlaybackStatus = "loading" | "unavailable" | "error" | "paused" | "playing";

export interface PlaybackSnapshot {
  status: PlaybackStatus;
  currentTimeS: number;
  durationS: number;
  rate: number;
  muted: { mic: boolean; system: boolean };
  message: string;
  preview: boolean;
}

export interface GateWindow {
  start: number;
  end: number;
}

export interface PlaybackDependencies {
  spawn?: (micPath: string, systemPath: string, listener?: EngineListener) => Promise<EngineChild>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export interface PlaybackOptions {
  rate?: number;
  micGate?: readonly GateWindow[] | null;
  signal?: AbortSignal;
}

export interface PlaybackClient {
  snapshot(): PlaybackSnapshot;
  subscribe(listener: (snapshot: PlaybackSnapshot) => void): () => void;
  toggle(): Promise<void>;
  seek(seconds: number, play: boolean): Promise<void>;
  playPreview(fromS: number, untilS: number): Promise<void>;
  skip(deltaS: number): Promise<void>;
  setRate(rate: number): Promise<void>;
  setMuted(track: "mic" | "system", on: boolean): void;
  dispose(): void;
}

export const PLAYBACK_UNAVAILABLE = "Audio is not available for this meeting.";
export const PLAYBACK_TIMEOUT_MS = 10_000;
const PERMISSION_MESSAGE = "Tolvek needs permission to use this folder. Choose it again in Settings > Export.";
const SIDECAR_CLOSED = "Playback sidecar closed.";
const CONTROLLER_CLOSED = "Playback controller is closed.";
const QUIT_WAIT_MS = 1000;

const transports = ["paused", "playing", "waiting", "ended"];
const isFiniteAtLeastZero = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0;
const isFiniteNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

interface PlaybackState {
  seq: number;
  lastId: number;
  sourceS: number;
  durationS: number;
  requestedRate: number;
  transport: string;
  preview: boolean;
  muted: { mic: boolean; system: boolean };
}

/** The engine's playback state as it sends it, once checked. */
interface WirePlaybackState {
  seq: number;
  last_id: number;
  source_s: number;
  duration_s: number;
  requested_rate: number;
  transport: string;
  preview: { start: number; end: number } | null;
  muted: { mic: boolean; system: boolean };
}

function readState(value: unknown): PlaybackState {
  const ok =
    isPlainObject(value) &&
    isSafeInteger(value.seq) &&
    value.seq >= 0 &&
    isSafeInteger(value.last_id) &&
    isFiniteAtLeastZero(value.source_s) &&
    isFiniteAtLeastZero(value.duration_s) &&
    isFiniteAtLeastZero(value.effective_rate) &&
    isValidPlaybackSpeed(value.requested_rate) &&
    transports.includes(value.transport as string) &&
    isPlainObject(value.muted) &&
    typeof value.muted.mic === "boolean" &&
    typeof value.muted.system === "boolean" &&
    (value.preview === null || (isPlainObject(value.preview) && isFiniteNumber(value.preview.start) && isFiniteNumber(value.preview.end)));
  if (!ok) throw new Error("Malformed playback state.");
  const state = value as unknown as WirePlaybackState;
  return {
    seq: state.seq,
    lastId: state.last_id,
    sourceS: state.source_s,
    durationS: state.duration_s,
    requestedRate: state.requested_rate,
    transport: state.transport,
    preview: state.preview !== null,
    muted: { mic: state.muted.mic, system: state.muted.system },
  };
}

const copy = (snapshot: PlaybackSnapshot): PlaybackSnapshot => ({ ...snapshot, muted: { ...snapshot.muted } });

interface Pending {
  resolve: () => void;
  reject: (error: Error) => void;
  timer: unknown;
}

export function openPlayback(
  source: PlaybackSource | null | undefined,
  dependencies: PlaybackDependencies = {},
  options: PlaybackOptions = {},
): Promise<PlaybackClient> {
  const spawn = dependencies.spawn ?? spawnPlayback;
  const setTimer = dependencies.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
  const clearTimer = dependencies.clearTimer ?? ((timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  const initialRate = isValidPlaybackSpeed(options.rate) ? options.rate : 1;

  let snapshot: PlaybackSnapshot = {
    status: source ? "loading" : "unavailable",
    currentTimeS: 0,
    durationS: 0,
    rate: initialRate,
    muted: { mic: false, system: false },
    message: source ? "" : PLAYBACK_UNAVAILABLE,
    preview: false,
  };
  let child: EngineChild | null = null;
  let unsubscribe: (() => void) | null = null;
  let closed = false;
  let childClosed = false;
  let ready = false;
  let readySeen = false;
  let lastSeq = -1;
  let nextId = 0;
  let lastSourceCommandId = 0;
  let wantPlaying = false;
  let currentRate = initialRate;
  let sendChain: Promise<void> = Promise.resolve();
  let startupTimer: unknown = null;
  let quitTimer: unknown = null;
  const pending = new Map<number, Pending>();
  const subscribers = new Set<(snapshot: PlaybackSnapshot) => void>();
  let settleOpen: { resolve: (client: PlaybackClient) => void; reject: (error: unknown) => void } | null = null;
  let stopAbort: (() => void) | null = null;

  const tell = () => {
    for (const listener of [...subscribers]) listener(copy(snapshot));
  };
  const stopStartup = () => {
    if (startupTimer !== null) clearTimer(startupTimer);
    startupTimer = null;
    stopAbort?.();
    stopAbort = null;
  };
  const rejectPending = (error: Error) => {
    for (const entry of pending.values()) {
      clearTimer(entry.timer);
      entry.reject(error);
    }
    pending.clear();
  };
  const detach = () => {
    unsubscribe?.();
    unsubscribe = null;
  };

  const fail = (error: unknown, status: "error" | "unavailable" = "error") => {
    if (closed) return;
    closed = true;
    stopStartup();
    const failure = error instanceof Error ? error : new Error(String(error));
    rejectPending(failure);
    detach();
    if (child !== null) void child.kill().catch(() => undefined);
    snapshot = { ...snapshot, status, message: failure.message, preview: false };
    if (!ready) settleOpen?.resolve(client);
    tell();
  };

  const applyState = (value: unknown) => {
    const state = readState(value);
    if (state.seq <= lastSeq) return;
    lastSeq = state.seq;
    snapshot = {
      status: !ready ? "loading" : state.transport === "playing" ? "playing" : "paused",
      currentTimeS: state.sourceS,
      durationS: state.durationS,
      rate: state.requestedRate,
      muted: state.muted,
      message: "",
      preview: state.preview && state.transport !== "ended",
    };
    if (state.transport === "ended" && state.lastId >= lastSourceCommandId) wantPlaying = false;
    if (ready) tell();
  };

  const command = (op: string, fields: Record<string, unknown> = {}, isSource = false): Promise<void> => {
    if (!source) return Promise.resolve();
    const target = child;
    if (closed || target === null) return Promise.reject(new Error(CONTROLLER_CLOSED));
    const id = ++nextId;
    if (isSource) lastSourceCommandId = id;
    const line = JSON.stringify({ op, id, ...fields });
    const promise = new Promise<void>((resolve, reject) => {
      const timer = setTimer(() => fail(new Error(`Playback command timed out after ${PLAYBACK_TIMEOUT_MS} ms.`)), PLAYBACK_TIMEOUT_MS);
      pending.set(id, { resolve, reject, timer });
    });
    sendChain = sendChain.then(async () => {
      if (closed) return;
      try {
        await target.send(line);
      } catch (error) {
        fail(error);
      }
    });
    return promise;
  };

  const onEvent = (event: EngineEvent) => {
    const name = eventName(event);
    if (name === "closed") {
      childClosed = true;
      if (quitTimer !== null) clearTimer(quitTimer);
      quitTimer = null;
      if (closed) detach();
      else fail(new Error(SIDECAR_CLOSED));
      return;
    }
    if (closed) return;
    try {
      switch (name) {
        case "playback_ready":
          if (readySeen) return;
          readySeen = true;
          applyState(event.state);
          void startUp();
          return;
        case "playback_state":
          applyState(event);
          return;
        case "playback_ack": {
          const entry = isSafeInteger(event.id) ? pending.get(event.id) : undefined;
          if (entry === undefined) return;
          applyState(event.state);
          clearTimer(entry.timer);
          pending.delete(event.id as number);
          entry.resolve();
          return;
        }
        case "playback_error":
        case "error": {
          const error = new Error(textOf(event.message) || "Native playback failed.");
          const entry = isSafeInteger(event.id) ? pending.get(event.id) : undefined;
          if (entry !== undefined) {
            clearTimer(entry.timer);
            pending.delete(event.id as number);
            entry.reject(error);
          }
          if (event.fatal === true || name === "error") {
            if (event.kind === "permission") fail(new Error(PERMISSION_MESSAGE));
            else fail(error, event.kind === "missing" ? "unavailable" : "error");
          }
          return;
        }
        case "playback_closed":
          fail(new Error(SIDECAR_CLOSED));
          return;
      }
    } catch (error) {
      fail(error);
    }
  };

  const startUp = async () => {
    try {
      await command("gate", { windows: options.micGate ? options.micGate.map((w) => ({ start: w.start, end: w.end })) : null });
      await command("rate", { r: initialRate });
    } catch (error) {
      fail(error);
      return;
    }
    if (closed) return;
    ready = true;
    stopStartup();
    snapshot = { ...snapshot, status: "paused" };
    settleOpen?.resolve(client);
  };

  const client: PlaybackClient = {
    snapshot: () => copy(snapshot),
    subscribe(listener) {
      if (closed) return () => undefined;
      subscribers.add(listener);
      return () => void subscribers.delete(listener);
    },
    toggle() {
      if (!source) return Promise.resolve();
      wantPlaying = !wantPlaying;
      if (wantPlaying && snapshot.currentTimeS >= snapshot.durationS) return command("seek", { s: 0, play: true }, true);
      return wantPlaying ? command("play", {}, true) : command("pause");
    },
    seek(seconds, play) {
      if (!source) return Promise.resolve();
      wantPlaying = play;
      return command("seek", { s: clampTime(seconds), play }, true);
    },
    playPreview(fromS, untilS) {
      if (!source) return Promise.resolve();
      wantPlaying = true;
      return command("preview", { from_s: clampTime(fromS), until_s: clampTime(Math.max(fromS, untilS)) }, true);
    },
    skip(deltaS) {
      return client.seek(snapshot.currentTimeS + deltaS, wantPlaying);
    },
    setRate(rate) {
      if (!source || !isValidPlaybackSpeed(rate) || rate === currentRate) return Promise.resolve();
      currentRate = rate;
      return command("rate", { r: rate });
    },
    setMuted(track, on) {
      command("mute", { track, on }).catch((error) => fail(error));
    },
    dispose() {
      if (closed) return;
      closed = true;
      stopStartup();
      rejectPending(new Error("Playback controller disposed."));
      subscribers.clear();
      const target = child;
      if (target === null) return;
      if (!childClosed) {
        const id = ++nextId;
        sendChain = sendChain.then(() =>
          target.send(JSON.stringify({ op: "quit", id })).catch(() => {
            detach();
            void target.kill().catch(() => undefined);
          }),
        );
      }
      quitTimer = setTimer(() => {
        quitTimer = null;
        detach();
        if (!childClosed) void target.kill().catch(() => undefined);
      }, QUIT_WAIT_MS);
    },
  };

  const clampTime = (seconds: number) => {
    const value = Number.isFinite(seconds) ? seconds : 0;
    return Math.min(Math.max(0, value), snapshot.durationS);
  };

  return new Promise<PlaybackClient>((resolve, reject) => {
    settleOpen = { resolve, reject };
    const abortError = () => new DOMException("Playback loading was cancelled.", "AbortError");
    const abort = () => {
      if (ready || closed) return;
      closed = true;
      stopStartup();
      const error = abortError();
      rejectPending(error as unknown as Error);
      detach();
      if (child !== null) void child.kill().catch(() => undefined);
      reject(error);
    };
    if (options.signal?.aborted) {
      closed = true;
      reject(abortError());
      return;
    }
    if (!source) {
      resolve(client);
      return;
    }
    if (options.signal) {
      const signal = options.signal;
      signal.addEventListener("abort", abort, { once: true });
      stopAbort = () => signal.removeEventListener("abort", abort);
    }
    startupTimer = setTimer(() => fail(new Error(`Playback startup timed out after ${PLAYBACK_TIMEOUT_MS} ms.`)), PLAYBACK_TIMEOUT_MS);
    spawn(source.paths.mic, source.paths.system).then(
      (spawned) => {
        child = spawned;
        if (closed) {
          void spawned.kill().catch(() => undefined);
          return;
        }
        unsubscribe = spawned.onEvent(onEvent);
      },
      (error) => fail(error),
    );
  });
}
