// Every engine command the application uses: the command line it builds, what it writes
// to standard input, what it waits for and what it answers.
import { parseEngineVoiceprint } from "../speakers/Voiceprint";
import {
  asError,
  CLOSED_EARLY,
  fatalError,
  queryEngine,
  runEngineQuery,
  setActiveRecorder,
  spawnEngine,
  timedOut,
  trackChild,
  type EngineChild,
  type SpawnEngine,
} from "./EngineClient";
import { eventName, isFatalError, isPlainObject, isSafeInteger, textOf, type EngineEvent, type EngineListener } from "./EngineEvent";
import {
  parseAudioDevice,
  parseMicMuteState,
  parsePermissions,
  type AudioDevice,
  type EmbeddingBatch,
  type EngineVersion,
  type MicMuteState,
  type PermissionPair,
  type SegmentEmbedding,
  type SettleOutcome,
} from "./EngineValues";

export const QUERY_TIMEOUT_MS = 10_000;
export const APP_ICON_TIMEOUT_MS = 3_000;
export const PERMISSION_REQUEST_TIMEOUT_MS = 65_000;
export const MOVER_TIMEOUT_MS = 120_000;
export const LONG_TIMEOUT_MS = 1_805_000;

// --- long-running children ---

export interface RecorderOptions {
  outDir: string;
  inputUids: readonly string[];
  excludedBundleIds: readonly string[];
  listener: EngineListener;
  autoSwitch?: boolean;
  scratchDir?: string;
}

/** The arguments of `record`, in the order the engine documents them; never "--debug". */
export function recordArguments(options: Omit<RecorderOptions, "listener">): string[] {
  const args = ["record", "--out", options.outDir];
  if (options.scratchDir !== undefined) args.push("--scratch", options.scratchDir);
  for (const uid of options.inputUids) args.push("--input", uid);
  for (const id of options.excludedBundleIds) args.push("--exclude", id);
  if (options.autoSwitch === true) args.push("--auto-switch-input");
  return args;
}

/** The recorder becomes the active recorder; it is not tracked with the other children. */
export async function startRecorder(options: RecorderOptions): Promise<EngineChild> {
  const child = await spawnEngine(recordArguments(options), options.listener);
  setActiveRecorder(child);
  return child;
}

export async function startWatch(listener: EngineListener): Promise<EngineChild> {
  return trackChild(await spawnEngine(["watch"], listener));
}

export const MUTE_CONTROL_FAILED = "Microphone mute control failed.";
export const MUTE_CONTROL_EXITED = "Microphone mute control exited.";

export async function startMicControl(
  inputUids: readonly string[],
  onState: (state: MicMuteState) => void,
  onError: (message: string) => void,
  onClosed?: () => void,
): Promise<EngineChild> {
  const args = ["mic-control"];
  for (const uid of inputUids) args.push("--input", uid);
  return trackChild(
    await spawnEngine(args, (event) => {
      const name = eventName(event);
      if (name === "mic_mute_state") {
        let state: MicMuteState;
        try {
          state = parseMicMuteState(event);
        } catch (error) {
          onError(asError(error).message);
          return;
        }
        onState(state);
      } else if (name === "error") {
        onError(textOf(event.message) || MUTE_CONTROL_FAILED);
      } else if (name === "closed") {
        if (onClosed) onClosed();
        else onError(MUTE_CONTROL_EXITED);
      }
    }),
  );
}

export const PROCESSING_EXITED = "Processing sidecar exited before completion.";

/** A child that ends without `done` or a fatal error reaches the listener as a fatal error first. */
export async function startProcessing(
  folder: string,
  expectedSpeakers: number | null | undefined,
  listener: EngineListener,
): Promise<EngineChild> {
  const args = ["process", folder];
  if (typeof expectedSpeakers === "number") args.push("--expected-speakers", String(expectedSpeakers));
  let finished = false;
  return trackChild(
    await spawnEngine(args, (event) => {
      const name = eventName(event);
      if (name === "done" || isFatalError(event)) finished = true;
      if (name === "closed" && !finished) {
        finished = true;
        listener({ event: "error", fatal: true, message: PROCESSING_EXITED });
      }
      listener(event);
    }),
  );
}

export async function spawnPlayback(micPath: string, systemPath: string, listener?: EngineListener): Promise<EngineChild> {
  return trackChild(await spawnEngine(["playback", "--mic", micPath, "--system", systemPath], listener));
}

// --- queries ---

export interface EmbeddingRequest {
  segmentId: number;
  start: number;
  end: number;
}

export const EMBEDDING_ERRORS = {
  unrequested: "Sidecar returned an unrequested embedding segment.",
  duplicate: "Sidecar returned a duplicate embedding segment.",
  window: "Sidecar changed an embedding segment window.",
  vector: "Sidecar returned an invalid embedding vector.",
  modelId: "Embedding terminal event is missing its model id.",
  counts: "Embedding terminal event has invalid counts.",
  mismatch: "Embedding terminal count does not match emitted vectors.",
};

const isCount = (value: unknown): value is number => isSafeInteger(value) && value >= 0;

export function computeEmbeddings(
  systemTrackPath: string,
  segments: readonly EmbeddingRequest[],
  timeoutMs = LONG_TIMEOUT_MS,
  spawn?: SpawnEngine,
  onSpawn?: (child: EngineChild) => void,
): Promise<EmbeddingBatch> {
  const requested = new Map(segments.map((segment) => [segment.segmentId, segment]));
  const seen = new Set<number>();
  const embeddings: SegmentEmbedding[] = [];
  let recorded: string | null = null;
  const check = (event: EngineEvent): string | null => {
    const id = event.segment_id;
    const request = isSafeInteger(id) ? requested.get(id) : undefined;
    if (request === undefined) return EMBEDDING_ERRORS.unrequested;
    if (seen.has(request.segmentId)) return EMBEDDING_ERRORS.duplicate;
    seen.add(request.segmentId);
    if (event.start !== request.start || event.end !== request.end) return EMBEDDING_ERRORS.window;
    if (parseEngineVoiceprint(event.embedding) === null) return EMBEDDING_ERRORS.vector;
    embeddings.push({ ...request, embedding: [...(event.embedding as number[])] });
    return null;
  };
  const requestLine = JSON.stringify({
    segments: segments.map((segment) => ({ segment_id: segment.segmentId, start: segment.start, end: segment.end })),
  });
  return runEngineQuery<EmbeddingBatch>({
    args: ["embed", systemTrackPath],
    timeoutMs,
    timeoutError: () => timedOut(timeoutMs),
    spawn,
    onSpawn,
    requestLine,
    receive: (event) => {
      const name = eventName(event);
      if (isFatalError(event)) return { error: fatalError(event) };
      if (name === "closed") return { error: new Error(CLOSED_EARLY) };
      if (name === "embedding") {
        recorded = check(event) ?? recorded;
        return undefined;
      }
      if (name !== "embeddings_done") return undefined;
      if (recorded !== null) return { error: new Error(recorded) };
      const modelId = event.model_id_embedding;
      if (typeof modelId !== "string" || modelId === "") return { error: new Error(EMBEDDING_ERRORS.modelId) };
      const { embedded_segments: embedded, skipped_segments: skipped, unembedded_segments: unembedded } = event;
      if (!isCount(embedded) || !isCount(skipped) || !isCount(unembedded)) {
        return { error: new Error(EMBEDDING_ERRORS.counts) };
      }
      if (embedded !== embeddings.length) return { error: new Error(EMBEDDING_ERRORS.mismatch) };
      return {
        value: {
          modelIdEmbedding: modelId,
          embeddings,
          embeddedSegments: embedded,
          skippedSegments: skipped,
          unembeddedSegments: unembedded,
        },
      };
    },
  });
}

export const MOVER_TIMED_OUT = "Moving leftover recordings timed out.";

/**
 * One run of the mover until its end. Only an exit status of 0 counts as success: a
 * mover that ends without one (a signal, a broken channel) may have left audio behind.
 */
export function runRecordingMover(args: readonly string[], timeoutMs: number, spawn?: SpawnEngine): Promise<EngineEvent[]> {
  const events: EngineEvent[] = [];
  let fatal: string | undefined;
  return runEngineQuery<EngineEvent[]>({
    args,
    timeoutMs,
    timeoutError: () => new Error(MOVER_TIMED_OUT),
    spawn,
    receive: (event) => {
      if (eventName(event) !== "closed") {
        if (isFatalError(event)) fatal = textOf(event.message);
        events.push(event);
        return undefined;
      }
      const { code, signal } = event;
      if (code === 0) return { value: events };
      if (typeof code === "number") return { error: new Error(`The recording mover exited with code ${code}.`) };
      if (typeof signal === "number") return { error: new Error(`The recording mover was stopped by signal ${signal}.`) };
      return { error: new Error(fatal || "The recording mover ended without an exit status.") };
    },
  });
}

export type DestinationLookup = (meetingId: number) => Promise<string | null | undefined>;

const integerId = (value: unknown): number | undefined => {
  const id = Number(value);
  return Number.isInteger(id) ? id : undefined;
};

export async function settleLeftoverRecordings(
  scratchRoot: string,
  destination: DestinationLookup,
  onlyId?: number,
  timeoutMs = MOVER_TIMEOUT_MS,
  spawn?: SpawnEngine,
): Promise<SettleOutcome> {
  const listed = await runRecordingMover(["settle-list", scratchRoot], timeoutMs, spawn);
  const entries = listed.filter(
    (event) => eventName(event) === "scratch_entry" && (onlyId === undefined || String(event.id) === String(onlyId)),
  );
  if (entries.length === 0) return { moved: 0, failures: [], pending: [] };
  const pending = new Set<number>();
  const args = ["settle", scratchRoot];
  for (const entry of entries) {
    const id = integerId(entry.id);
    if (id === undefined) continue;
    const folder = await destination(id);
    if (folder) args.push("--dest", `${id}=${folder}`);
    else if (entry.holds_audio === true) pending.add(id);
  }
  if (onlyId !== undefined) args.push("--only", String(onlyId));
  const outcome: SettleOutcome = { moved: 0, failures: [], pending: [] };
  for (const event of await runRecordingMover(args, timeoutMs, spawn)) {
    const name = eventName(event);
    if (name === "error") outcome.failures.push(textOf(event.message) ?? "unknown");
    if (name !== "settled") continue;
    if (Array.isArray(event.moved)) outcome.moved += event.moved.length;
    const id = isSafeInteger(event.id) ? event.id : integerId(event.id);
    if (id !== undefined && (event.locked === true || (typeof event.failed === "number" && event.failed > 0))) {
      pending.add(id);
    }
  }
  outcome.pending = [...pending];
  return outcome;
}

/** The engine's facts about an audio file, or nothing when it cannot tell. */
export async function inspectAudio(path: string, timeoutMs = QUERY_TIMEOUT_MS): Promise<Record<string, unknown> | undefined> {
  let remembered: Record<string, unknown> | undefined;
  try {
    return await runEngineQuery<Record<string, unknown> | undefined>({
      args: ["inspect", path],
      timeoutMs,
      timeoutError: () => timedOut(timeoutMs),
      receive: (event) => {
        const name = eventName(event);
        if (name === "closed") return { value: remembered };
        if (name !== "error" && isPlainObject(event)) remembered = { ...event };
        return undefined;
      },
    });
  } catch {
    return undefined;
  }
}

/** What the engine's inspection says of one track file. */
export type TrackAudio = "audio" | "not_audio" | "unknown";

/** The engine's own words for bytes that are neither FLAC nor WAV. */
const NOT_AUDIO_FILE = "not a FLAC or WAV audio file";

/**
 * Whether a track holds audio, told apart from not knowing: "not_audio" only when the
 * engine finished its inspection and answered that the file holds no audio (no samples, or
 * bytes that are no audio file at all). A time-out, a crash, a file it could read only in
 * part or any other failure is "unknown": such a file may well hold a recording.
 */
export async function inspectTrackAudio(path: string, timeoutMs = QUERY_TIMEOUT_MS): Promise<TrackAudio> {
  let facts: Record<string, unknown> | undefined;
  let fatal: string | undefined;
  try {
    return await runEngineQuery<TrackAudio>({
      args: ["inspect", path],
      timeoutMs,
      timeoutError: () => timedOut(timeoutMs),
      receive: (event) => {
        const name = eventName(event);
        if (isFatalError(event)) fatal = textOf(event.message) ?? "";
        else if (name !== "error" && name !== "closed" && isPlainObject(event)) facts = { ...event };
        if (name !== "closed") return undefined;
        if (event.code === 0 && facts !== undefined && typeof facts.duration_s === "number") {
          return { value: facts.duration_s > 0 ? "audio" : "not_audio" };
        }
        return { value: event.code === 1 && fatal?.endsWith(NOT_AUDIO_FILE) === true ? "not_audio" : "unknown" };
      },
    });
  } catch {
    return "unknown";
  }
}

/**
 * The audio devices. A listing cut short (the child ended without status 0) is an
 * error: a partial list would make present microphones look disconnected.
 */
export function listDevices(timeoutMs = QUERY_TIMEOUT_MS): Promise<AudioDevice[]> {
  const devices: AudioDevice[] = [];
  return runEngineQuery<AudioDevice[]>({
    args: ["devices"],
    timeoutMs,
    timeoutError: () => timedOut(timeoutMs),
    receive: (event) => {
      const name = eventName(event);
      if (isFatalError(event)) return { error: fatalError(event) };
      if (name === "device") devices.push(parseAudioDevice(event));
      if (name !== "closed") return undefined;
      return event.code === 0 ? { value: devices } : { error: new Error(CLOSED_EARLY) };
    },
  });
}

/** An application of the desktop's menus: its desktop entry id and name. */
export interface InstalledApp {
  id: string;
  name: string;
}

/** The applications installed for the desktop's menus, ordered by name. */
export function listInstalledApps(timeoutMs = QUERY_TIMEOUT_MS): Promise<InstalledApp[]> {
  const apps: InstalledApp[] = [];
  return runEngineQuery<InstalledApp[]>({
    args: ["apps"],
    timeoutMs,
    timeoutError: () => timedOut(timeoutMs),
    receive: (event) => {
      const name = eventName(event);
      if (isFatalError(event)) return { error: fatalError(event) };
      if (name === "installed_app" && typeof event.id === "string" && event.id !== "" && typeof event.name === "string") {
        apps.push({ id: event.id, name: event.name });
      }
      if (name !== "closed") return undefined;
      return event.code === 0 ? { value: apps } : { error: new Error(CLOSED_EARLY) };
    },
  });
}

export const readPermissions = (timeoutMs = QUERY_TIMEOUT_MS): Promise<PermissionPair> =>
  queryEngine(["permissions"], "permissions", parsePermissions, timeoutMs);

export const requestPermission = (
  kind: "microphone" | "system-audio",
  timeoutMs = PERMISSION_REQUEST_TIMEOUT_MS,
): Promise<PermissionPair> => queryEngine(["request-permission", kind], "permissions", parsePermissions, timeoutMs);

export const MALFORMED_VERSION = "Sidecar version response is malformed.";

export const readVersion = (timeoutMs = QUERY_TIMEOUT_MS): Promise<EngineVersion> =>
  queryEngine(
    ["version"],
    "version",
    (event) => {
      const { version, commit } = event;
      if (typeof version !== "string" || version === "" || typeof commit !== "string" || commit === "") {
        throw new Error(MALFORMED_VERSION);
      }
      return { version, commit };
    },
    timeoutMs,
  );

export const MALFORMED_APP_ICON = "Sidecar app icon response is malformed.";
const base64Text = /^[A-Za-z0-9+/]+={0,2}$/;

/** A data URL of the application's 32 x 32 icon, or nothing when it has none. */
export async function readAppIcon(
  bundleId: string,
  timeoutMs = APP_ICON_TIMEOUT_MS,
  spawn?: SpawnEngine,
): Promise<string | undefined> {
  let child: EngineChild | null = null;
  try {
    return await queryEngine(
      ["app-icon"],
      "app_icon",
      (event) => {
        const { status, png_base64: png, width, height } = event;
        if (event.bundle_id === bundleId && status === "missing" && !("png_base64" in event) && !("width" in event) && !("height" in event)) {
          return undefined;
        }
        if (event.bundle_id === bundleId && status === "found" && typeof png === "string" && png !== "" && base64Text.test(png) && width === 32 && height === 32) {
          return `data:image/png;base64,${png}`;
        }
        throw new Error(MALFORMED_APP_ICON);
      },
      timeoutMs,
      { spawn, requestLine: JSON.stringify({ bundle_id: bundleId }), onSpawn: (spawned) => (child = spawned) },
    );
  } catch (error) {
    await (child as EngineChild | null)?.kill().catch(() => undefined);
    throw error;
  }
}

