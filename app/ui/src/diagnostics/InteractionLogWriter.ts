// One window's interaction log file: JSON lines batched for a moment, appended in one
// chain of writes, rotated once into "<file>.1" before it would pass 4 MiB.
import { mkdir, remove, rename, stat, writeTextFile } from "../host/fs";
import { appDataDir, join } from "../host/path";

export const INTERACTION_LOG_FOLDER = "interaction-log";
export const ROTATE_AT_BYTES = 4_194_304;
export const FLUSH_DELAY_MS = 250;

export type WriterStatus = "starting" | "ready" | "disabled" | "failed";

export interface InteractionLogWriter {
  readonly status: WriterStatus;
  readonly path: string | null;
  readonly namespace: string;
  /** Settles when the start-up step has ended, however it ended. */
  readonly ready: Promise<void>;
  append(record: object): void;
  flush(): Promise<void>;
  setEnabled(enabled: boolean): void;
  /** Called at once and on every status change; returns the unsubscribe. */
  subscribe(listener: (status: WriterStatus) => void): () => void;
  close(): Promise<void>;
}

/** Letters, digits, "_", "." and "-" only; at most 40 characters; never empty. */
export function sanitizeLabel(text: string): string {
  const cleaned = text.replace(/[^A-Za-z0-9_.-]/g, "_").slice(0, 40);
  return cleaned === "" ? "window" : cleaned;
}

export function logNamespace(windowLabel: string, nowMs: number, randomId: string): string {
  return `${sanitizeLabel(windowLabel)}-${nowMs}-${sanitizeLabel(randomId).slice(0, 12)}`;
}

export const logFileName = (namespace: string) => `interaction-${namespace}.jsonl`;

const encoder = new TextEncoder();

export function createInteractionLogWriter(windowLabel: string): InteractionLogWriter {
  const namespace = logNamespace(windowLabel, Date.now(), crypto.randomUUID());
  let status: WriterStatus = "starting";
  let path: string | null = null;
  let rotatedPath: string | null = null;
  let enabled = false;
  let started = false;
  let closed = false;
  let queue: object[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let chain: Promise<void> = Promise.resolve();
  const listeners = new Set<(status: WriterStatus) => void>();

  const setStatus = (next: WriterStatus) => {
    if (status === next) return;
    status = next;
    for (const listener of [...listeners]) listener(next);
  };

  const ready = (async () => {
    try {
      const folder = await join(await appDataDir(), INTERACTION_LOG_FOLDER);
      await mkdir(folder, { recursive: true });
      path = await join(folder, logFileName(namespace));
      rotatedPath = `${path}.1`;
      started = true;
      setStatus(enabled ? "ready" : "disabled");
    } catch (error) {
      console.error("interaction log start failed", error);
      path = null;
      rotatedPath = null;
      setStatus("failed");
    }
  })();

  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  async function write(text: string, file: string, previous: string): Promise<void> {
    // The small windows may write here but not read (no "exists"): a missing file fails stat.
    const size = await stat(file).then(
      (info) => info.size,
      () => 0,
    );
    // An empty or missing file has nothing to keep: the batch goes in whole.
    if (size > 0 && size + encoder.encode(text).length > ROTATE_AT_BYTES) {
      await remove(previous).catch(() => undefined);
      await rename(file, previous);
    }
    await writeTextFile(file, text, { append: true });
  }

  const writer: InteractionLogWriter = {
    get status() {
      return status;
    },
    get path() {
      return path;
    },
    namespace,
    ready,
    append(record) {
      if (closed || !enabled || status === "failed" || status === "disabled") return;
      queue.push(record);
      if (queue.length === 1 && timer === null) timer = setTimeout(() => void writer.flush(), FLUSH_DELAY_MS);
    },
    async flush() {
      await ready;
      cancelTimer();
      if (closed || !enabled || status !== "ready" || path === null || rotatedPath === null || queue.length === 0) {
        return chain;
      }
      const batch = queue;
      queue = [];
      const text = batch.map((record) => `${JSON.stringify(record)}\n`).join("");
      const file = path;
      const previous = rotatedPath;
      chain = chain.then(() =>
        write(text, file, previous).catch((error) => {
          console.error("interaction log write failed", error);
          queue = [];
          setStatus("failed");
        }),
      );
      return chain;
    },
    setEnabled(on) {
      enabled = on;
      if (status === "failed") return;
      if (on) {
        if (status === "disabled") setStatus(started ? "ready" : "starting");
      } else {
        queue = [];
        cancelTimer();
        setStatus("disabled");
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      listener(status);
      return () => void listeners.delete(listener);
    },
    async close() {
      if (closed) return;
      listeners.clear();
      await writer.flush();
      closed = true;
      cancelTimer();
    },
  };
  return writer;
}
