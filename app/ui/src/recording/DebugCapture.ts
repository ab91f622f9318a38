// The diagnostic trail of each recording in its meeting folder: a timeline and engine
// diagnostics in "debug.log", a summary of devices, routes, settings and tracks in
// "debug.json". Nothing here may disturb recording or processing.
import { errorText } from "../shared/errors";
import { eventName, textOf, type EngineEvent } from "../engine/EngineEvent";
import type { AudioDevice } from "../engine/EngineValues";
import type { DebugWriter } from "./DebugCaptureWriter";
import type { MicSkip, RecorderInput } from "./RecorderSession";
import type { RuntimeCore } from "./RuntimeCore";

export interface TimelineEntry {
  event: string;
  at: string;
}

export interface OutputRouteEntry {
  at: string;
  track_offset_s: number;
  output_device: unknown;
  classification: string;
}

interface DebugRecord {
  meetingId: number;
  micSkipped: MicSkip[];
  triggerApp: string | null;
  timeline: TimelineEntry[];
  outputRoutes: OutputRouteEntry[];
  queue: Promise<void>;
  input?: RecorderInput;
  device?: AudioDevice;
  lastProcessingStage?: string;
  lastProcessingWarning?: string;
}

export type SummaryStatus = "ready" | "error" | "discarded";

export const CLOSE_TAIL_WAIT_MS = 5_000;
const RECORDER_TAGS = ["[track-writer]", "[track-move]", "[start-gate]", "[systemtap]"];

export class DebugCapture {
  private readonly records = new Map<number, DebugRecord>();
  private active: { meetingId: number; writer: DebugWriter } | null = null;
  /** The running recording's timeline, shared with its record until the recording ends. */
  private shared: TimelineEntry[] = [];

  constructor(private readonly rt: RuntimeCore) {}

  has(meetingId: number): boolean {
    return this.records.has(meetingId);
  }

  /** A new meeting starts with an empty timeline. */
  resetTimeline(): void {
    this.shared = [];
  }

  timelineCopy(): TimelineEntry[] {
    return this.shared.map((entry) => ({ ...entry }));
  }

  openForRecording(meetingId: number, folder: string, triggerApp: string | null, stillCurrent: () => boolean): void {
    this.records.set(meetingId, this.newRecord(meetingId, triggerApp, this.shared));
    try {
      const writer = this.rt.env.debug.open(folder);
      if (stillCurrent()) this.active = { meetingId, writer };
    } catch (error) {
      this.rt.env.debug.error(error);
    }
  }

  /** A record for a meeting processed again, when it has none. */
  ensureRecord(meetingId: number): void {
    if (!this.records.has(meetingId)) this.records.set(meetingId, this.newRecord(meetingId, null, []));
  }

  drop(meetingId: number): void {
    this.records.delete(meetingId);
    if (this.active?.meetingId === meetingId) this.active = null;
  }

  dropAll(): void {
    this.records.clear();
    this.active = null;
  }

  /** The writer a prompt show logs through: the one active when the show began. */
  logger(): (line: string) => void {
    const writer = this.active?.writer ?? null;
    return (line) => this.timeline(`prompt:${line}`, writer);
  }

  timeline(text: string, writer: DebugWriter | null = this.active?.writer ?? null): void {
    if (writer === null) return;
    if (this.shared.length > 0 && this.shared[this.shared.length - 1].event === text) return;
    const at = this.rt.nowIso();
    this.shared.push({ event: text, at });
    writer.writeLog(`${at} ${text}\n`).catch((error) => this.rt.env.debug.error(error));
  }

  outputRoute(meetingId: number, entry: OutputRouteEntry): void {
    this.records.get(meetingId)?.outputRoutes.push(entry);
  }

  processingEvent(meetingId: number, event: EngineEvent): void {
    const record = this.records.get(meetingId);
    if (record === undefined) return;
    const name = eventName(event);
    const lines: string[] = [];
    if (name === "progress" && typeof event.stage === "string") {
      if (event.stage === record.lastProcessingStage) return;
      record.lastProcessingStage = event.stage;
      lines.push(`processing_stage:${event.stage}`);
    } else if (name === "error") {
      if (event.fatal === true) {
        lines.push(`processing_error:${textOf(event.message) || "processing failed"}`);
      } else {
        const line = `processing_warning:${textOf(event.message) || "processing warning"}`;
        if (line === record.lastProcessingWarning) return;
        record.lastProcessingWarning = line;
        lines.push(line);
      }
    } else if (name === "done") {
      lines.push("processing_done");
    } else if (name === "closed") {
      const value = (v: unknown) => (typeof v === "number" ? String(v) : "null");
      lines.push(`processing_closed code=${value(event.code)} signal=${value(event.signal)}`);
      for (const line of lastLines(event.stderr_tail, 3)) lines.push(`stderr: ${line}`);
    }
    for (const line of lines) this.queueWrite(record, (writer) => writer.writeLog(`${this.rt.nowIso()} ${line}\n`));
  }

  /** The recorder's own diagnostics, from the tail of its standard error, in one write. */
  recorderEnded(meetingId: number, tail: string): Promise<void> {
    const record = this.records.get(meetingId);
    if (record === undefined) return Promise.resolve();
    const lines = tail.split("\n").filter((line) => RECORDER_TAGS.some((tag) => line.startsWith(tag)));
    if (lines.length === 0) return Promise.resolve();
    const text = `${this.rt.nowIso()} ${lines.map((line) => `recorder:stderr ${line}`).join("\n")}\n`;
    return this.queueWrite(record, (writer) => writer.writeLog(text));
  }

  /** Waits up to 5 s for the meeting's recorder to end, then for the record's pending writes. */
  async waitForRecorderEnd(meetingId: number): Promise<void> {
    const session = this.rt.sessions.get(meetingId);
    if (session?.handle && !session.closed) {
      const ended = await this.rt.waitFor(session.closedPromise, CLOSE_TAIL_WAIT_MS);
      if (!ended && !session.closeTailTimeoutLogged) {
        session.closeTailTimeoutLogged = true;
        const record = this.records.get(meetingId);
        if (record !== undefined) {
          this.queueWrite(record, (writer) => writer.writeLog(`${this.rt.nowIso()} recorder:close_tail_missing timeout_ms=${CLOSE_TAIL_WAIT_MS}\n`));
        }
      }
    }
    await this.records.get(meetingId)?.queue;
  }

  /** The end of the recording: the record keeps what the session knew; the summary says how it ended. */
  async finishRecording(meetingId: number, failure: string | null): Promise<void> {
    const record = this.records.get(meetingId);
    const active = this.active?.meetingId === meetingId ? this.active.writer : null;
    if (record === undefined || active === null) return;
    const session = this.rt.sessions.get(meetingId) ?? this.rt.currentSession;
    if (session !== null && session !== undefined && session.meetingId === meetingId) {
      record.input = session.input;
      record.device = session.device;
      record.micSkipped = session.micSkipped.map((skip) => ({ ...skip }));
    }
    record.timeline = this.timelineCopy();
    try {
      await active.writeJson(await this.summary(record, failure === null ? "ready" : "error", failure));
    } catch (error) {
      this.rt.env.debug.error(error);
    }
    this.active = null;
  }

  async writeSummary(meetingId: number, status: SummaryStatus, error: string | null, timeline?: TimelineEntry[]): Promise<void> {
    const record = this.records.get(meetingId);
    if (record === undefined) return;
    if (timeline !== undefined) record.timeline = timeline;
    this.drop(meetingId);
    await this.queueWrite(record, async (writer) => writer.writeJson(await this.summary(record, status, error)));
  }

  /** Appended whatever the debug capture setting says. */
  async backfillError(meetingId: number, error: unknown): Promise<void> {
    const folder = await this.rt.meetingPath(meetingId).catch(() => undefined);
    if (folder === undefined) return;
    try {
      await this.rt.env.debug.open(folder).writeLog(`${this.rt.nowIso()} voiceprint_backfill_error:${errorText(error)}\n`);
    } catch (failure) {
      this.rt.env.debug.error(failure);
    }
  }

  private newRecord(meetingId: number, triggerApp: string | null, timeline: TimelineEntry[]): DebugRecord {
    return { meetingId, micSkipped: [], triggerApp, timeline, outputRoutes: [], queue: Promise.resolve() };
  }

  private queueWrite(record: DebugRecord, write: (writer: DebugWriter) => Promise<void>): Promise<void> {
    const run = async () => {
      let writer: DebugWriter | null = null;
      try {
        const folder = await this.rt.meetingPath(record.meetingId);
        if (folder === undefined) return;
        writer = this.rt.env.debug.open(folder);
        await write(writer);
      } catch (error) {
        if (writer === null) {
          this.rt.env.debug.error(error);
          return;
        }
        await writer.writeLog(`${this.rt.nowIso()} debug_capture_error:${errorText(error)}\n`).catch((e) => this.rt.env.debug.error(e));
      }
    };
    const next = record.queue.then(run, run);
    record.queue = next;
    return next;
  }

  private async summary(record: DebugRecord, status: SummaryStatus, error: string | null): Promise<Record<string, unknown>> {
    const { env } = this.rt;
    const folder = await this.rt.meetingPath(record.meetingId).catch(() => undefined);
    const inspect = async (track: "mic" | "system") =>
      folder === undefined ? undefined : env.inspectTrack(await env.files.trackPath(folder, track)).catch(() => undefined);
    const [mic, system] = await Promise.all([inspect("mic"), inspect("system")]);
    const sampleRate = typeof mic?.sample_rate === "number" ? mic.sample_rate : undefined;
    const channels = record.device?.inputChannels;
    const inputDevice =
      record.input === undefined && record.device === undefined
        ? null
        : {
            ...(record.input ?? {}),
            ...(record.device ?? {}),
            ...(sampleRate !== undefined ? { sample_rate: sampleRate } : {}),
            ...(channels !== undefined ? { channels } : {}),
          };
    const firstRoute = record.outputRoutes[0];
    const settings = this.rt.settings;
    const tracks: Record<string, unknown> = {};
    if (mic !== undefined) tracks.mic = mic;
    if (system !== undefined) tracks.system = system;
    return {
      app_version: await env.debug.appVersion().catch(() => "unknown"),
      macos_version: null,
      macos_version_reason:
        "No OS version API is wired; navigator.userAgent reports a frozen WebKit version, not the real macOS version.",
      hostname: null,
      hostname_reason: "The host name cannot be looked up through the shell's command interface.",
      input_device: inputDevice,
      input_device_sample_rate_reason: sampleRate === undefined ? "The mic track could not be inspected." : null,
      input_device_channels_reason:
        channels === undefined ? "The recorder event and AudioDevice lookup do not report microphone channels." : null,
      output_device: firstRoute?.output_device ?? null,
      output_device_reason: firstRoute === undefined ? "The recorder did not report an output route." : null,
      output_routes: record.outputRoutes,
      preferred_inputs: {
        configured: settings?.preferredInputUids ?? [],
        chosen: record.input?.uid ?? null,
        skipped: record.micSkipped,
      },
      settings_snapshot: settings,
      trigger: { app_bundle_id: record.triggerApp, timeline: record.timeline },
      tracks,
      status,
      error,
    };
  }
}

function lastLines(tail: unknown, count: number): string[] {
  if (typeof tail !== "string") return [];
  return tail
    .split("\n")
    .filter((line) => line.trim() !== "")
    .slice(-count);
}
