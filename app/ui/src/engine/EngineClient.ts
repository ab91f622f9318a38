// The process layer under every engine command: one `tolvek-core` child per command, its
// standard output as events, the tail of its standard error, one-shot queries with their
// time-outs, the live children and the orderly end of a recorder.
import { interruptChild, killChild, spawnSidecar, writeToChild, type ChildOutput } from "../host/shell";
import { appendStderrTail, outputText, splitLines } from "./ChildOutput";
import { eventName, isFatalError, textOf, type EngineEvent, type EngineListener } from "./EngineEvent";
import { EventRelay } from "./EventRelay";

export const ENGINE_PROGRAM = "binaries/tolvek-core";

export interface EngineChild {
  readonly pid: number;
  /** Writes the text and a line break to the child's standard input. */
  send(line: string): Promise<void>;
  /** SIGINT, through the shell's interrupt of its own children; waits until that has run. */
  interrupt(): Promise<void>;
  kill(): Promise<void>;
  onEvent(listener: EngineListener): () => void;
}

export type SpawnEngine = (args: readonly string[]) => Promise<EngineChild>;

/** Starts one child; `listener` is subscribed before anything can arrive. */
export async function spawnEngine(args: readonly string[], listener?: EngineListener): Promise<EngineChild> {
  const relay = new EventRelay<EngineEvent>();
  if (listener) relay.subscribe(listener);
  let carried = "";
  let tail = "";
  const onOutput = (output: ChildOutput) => {
    switch (output.kind) {
      case "stdout": {
        const { lines, rest } = splitLines(carried, outputText(output.data));
        carried = rest;
        for (const line of lines) {
          let parsed: unknown;
          try {
            parsed = JSON.parse(line);
          } catch {
            continue;
          }
          relay.emit(parsed as EngineEvent);
        }
        break;
      }
      case "stderr":
        tail = appendStderrTail(tail, outputText(output.data));
        break;
      case "terminated":
        relay.emit({ event: "closed", code: output.code ?? null, signal: output.signal ?? null, stderr_tail: tail });
        break;
      case "error":
        relay.emit({ event: "error", message: String(output.data), fatal: true });
        relay.emit({ event: "closed" });
        break;
    }
  };
  const { pid } = await spawnSidecar(ENGINE_PROGRAM, args, onOutput);
  return {
    pid,
    send: (line) => writeToChild(pid, `${line}\n`),
    interrupt: async () => {
      await interruptChild(pid);
    },
    kill: () => killChild(pid),
    onEvent: (l) => relay.subscribe(l),
  };
}

const defaultSpawn: SpawnEngine = (args) => spawnEngine(args);

// --- live children ---

const tracked = new Map<EngineChild, () => void>();

export function trackChild(child: EngineChild): EngineChild {
  if (tracked.has(child)) return child;
  let closedAlready = false;
  tracked.set(child, () => undefined);
  const unsubscribe = child.onEvent((event) => {
    if (eventName(event) !== "closed") return;
    closedAlready = true;
    untrackChild(child);
  });
  if (closedAlready || !tracked.has(child)) {
    unsubscribe();
    tracked.delete(child);
  } else {
    tracked.set(child, unsubscribe);
  }
  return child;
}

export function untrackChild(child: EngineChild): void {
  const unsubscribe = tracked.get(child);
  if (unsubscribe === undefined) return;
  tracked.delete(child);
  unsubscribe();
}

export const isTracked = (child: EngineChild): boolean => tracked.has(child);

// --- one-shot queries ---

export type QueryOutcome<T> = { value: T } | { error: Error };

export interface EngineQuery<T> {
  args: readonly string[];
  timeoutMs: number;
  timeoutError: () => Error;
  spawn?: SpawnEngine;
  /** A value or an error settles the query; undefined waits for more. */
  receive: (event: EngineEvent) => QueryOutcome<T> | undefined;
  requestLine?: string;
  onSpawn?: (child: EngineChild) => void;
}

export function runEngineQuery<T>(query: EngineQuery<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    let child: EngineChild | null = null;
    let unsubscribe: (() => void) | null = null;
    let trackedHere = false;
    const settle = (outcome: QueryOutcome<T>, killIt = false) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      unsubscribe?.();
      unsubscribe = null;
      if (child !== null && trackedHere) untrackChild(child);
      if (killIt && child !== null) void child.kill().catch(() => undefined);
      if ("value" in outcome) resolve(outcome.value);
      else reject(outcome.error);
    };
    const timer = setTimeout(() => settle({ error: query.timeoutError() }, true), query.timeoutMs);
    (query.spawn ?? defaultSpawn)(query.args).then(
      (spawned) => {
        child = spawned;
        query.onSpawn?.(spawned);
        if (settled) {
          void spawned.kill().catch(() => undefined);
          return;
        }
        const off = spawned.onEvent((event) => {
          if (settled) return;
          let outcome: QueryOutcome<T> | undefined;
          try {
            outcome = query.receive(event);
          } catch (error) {
            outcome = { error: asError(error) };
          }
          if (outcome !== undefined) settle(outcome);
        });
        if (settled) {
          off();
          return;
        }
        unsubscribe = off;
        trackChild(spawned);
        trackedHere = true;
        if (query.requestLine !== undefined) {
          spawned.send(query.requestLine).catch((error) => settle({ error: asError(error) }));
        }
      },
      (error) => settle({ error: asError(error) }),
    );
  });
}

export const asError = (error: unknown): Error =>
  error instanceof Error ? error : new Error(typeof error === "string" ? error : String(error));

export const COMMAND_FAILED = "Sidecar command failed.";
export const CLOSED_EARLY = "Sidecar command closed before returning a result.";
export const timedOut = (ms: number) => new Error(`Sidecar command timed out after ${ms} ms.`);

export interface QueryOptions {
  onOther?: EngineListener;
  spawn?: SpawnEngine;
  requestLine?: string;
  onSpawn?: (child: EngineChild) => void;
  mapFatal?: (event: EngineEvent) => Error | undefined;
}

/** The fatal error of a query: the event's message, else "Sidecar command failed.". */
export function fatalError(event: EngineEvent, fallback = COMMAND_FAILED): Error {
  return new Error(textOf(event.message) || fallback);
}

/** A query that settles on one result event. */
export function queryEngine<T>(
  args: readonly string[],
  resultEvent: string,
  parse: (event: EngineEvent) => T,
  timeoutMs: number,
  options: QueryOptions = {},
): Promise<T> {
  return runEngineQuery<T>({
    args,
    timeoutMs,
    timeoutError: () => timedOut(timeoutMs),
    spawn: options.spawn,
    requestLine: options.requestLine,
    onSpawn: options.onSpawn,
    receive: (event) => {
      const name = eventName(event);
      if (isFatalError(event)) return { error: options.mapFatal?.(event) ?? fatalError(event) };
      if (name === "closed") return { error: new Error(CLOSED_EARLY) };
      options.onOther?.(event);
      if (name === resultEvent) return { value: parse(event) };
      return undefined;
    },
  });
}

// --- the recorder ---

let activeRecorder: EngineChild | null = null;

export const currentRecorder = (): EngineChild | null => activeRecorder;

/** Puts a recorder child in the slot; the slot empties when that child stops or closes. */
export function setActiveRecorder(child: EngineChild): void {
  activeRecorder = child;
  const unsubscribe = child.onEvent((event) => {
    const name = eventName(event);
    if (name !== "stopped" && name !== "closed") return;
    if (activeRecorder === child) activeRecorder = null;
    queueMicrotask(() => unsubscribe());
  });
}

/** Resolves when the child reports `stopped` or `closed`; `cancel` stops listening. */
function stopOrClose(child: EngineChild): { ended: Promise<void>; seen: () => boolean; cancel: () => void } {
  let seen = false;
  let done: () => void = () => undefined;
  const ended = new Promise<void>((resolve) => (done = resolve));
  const unsubscribe = child.onEvent((event) => {
    const name = eventName(event);
    if (name === "stopped" || name === "closed") {
      seen = true;
      done();
    }
  });
  return { ended, seen: () => seen, cancel: unsubscribe };
}

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** "stop", then SIGINT after the grace time, then a kill after the interrupt wait. */
export async function stopRecorder(child: EngineChild, graceMs = 5000, interruptWaitMs = 5000): Promise<void> {
  const watch = stopOrClose(child);
  try {
    let written = true;
    try {
      await child.send("stop");
    } catch {
      written = false;
    }
    if (written) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([watch.ended, new Promise<void>((resolve) => (timer = setTimeout(resolve, graceMs)))]);
      clearTimeout(timer);
    }
    if (!watch.seen()) await interruptRecorder(child, interruptWaitMs);
  } finally {
    watch.cancel();
    if (activeRecorder === child) activeRecorder = null;
  }
}

/** SIGINT, the full wait, then a kill unless the child stopped or closed meanwhile. */
export async function interruptRecorder(child: EngineChild, waitMs = 5000): Promise<void> {
  const watch = stopOrClose(child);
  try {
    await child.interrupt();
  } catch (error) {
    console.error("Recorder interrupt failed:", error);
  }
  await delay(waitMs);
  watch.cancel();
  if (!watch.seen()) await child.kill().catch(() => undefined);
}

/** At quit: the recorder is stopped in order, every other live child is killed. */
export async function shutdownEngineChildren(): Promise<void> {
  if (activeRecorder !== null) await stopRecorder(activeRecorder);
  const children = [...tracked.keys()];
  for (const child of children) untrackChild(child);
  await Promise.allSettled(children.map((child) => child.kill()));
}

/** Forgets the live children and the recorder slot (tests switch hosts between cases). */
export function resetEngineClient(): void {
  for (const child of [...tracked.keys()]) untrackChild(child);
  activeRecorder = null;
}
