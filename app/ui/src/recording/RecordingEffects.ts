// The effects that create, finish, discard and re-title meetings, and that drive the
// processing queue (one engine `process` child at a time) up to the stored transcript.
import { errorText } from "../shared/errors";
import { eventName, textOf, type EngineEvent } from "../engine/EngineEvent";
import type { ProcessedSegment } from "../meetings/ProcessingResults";
import { parseEngineVoiceprint } from "../speakers/Voiceprint";
import { PROCESSING_STAGES, type ProgressEntry } from "./ProcessingProgress";
import { endRecorder } from "./RecorderEnding";
import { newRecorderSession } from "./RecorderSession";
import type { Effect, EffectOf } from "./RecordingState";
import type { RuntimeShape } from "./RuntimeShape";

const PROMPT_WATCHDOG_MS = 5_000;

// --- meetings ---

export async function createMeeting(rt: RuntimeShape, effect: EffectOf<"create_meeting">): Promise<void> {
  const { env } = rt;
  rt.forgetLevel();
  let directory: string | null = null;
  let meetingId: number | null = null;
  try {
    const folder = await env.store.planFolder({ prefill: effect.prefill, startedAt: effect.at });
    const made = await env.files.newMeetingDirectory(folder);
    directory = made.directory;
    meetingId = await env.store.createMeeting({
      prefill: effect.prefill,
      triggerApp: effect.triggerApp,
      startedAt: effect.at,
      folder,
      rootDirectory: made.rootDirectory,
    });
    rt.cancelledStarts.delete(meetingId);
    rt.stoppedSeen = false;
    rt.debug.resetTimeline();
    const session = newRecorderSession(meetingId, effect.prefill, effect.triggerApp, env.now());
    rt.currentSession = session;
    rt.sessions.set(meetingId, session);
    rt.inputStored = false;
    rt.dispatch({ type: "meeting_created", meetingId, outDir: directory });
  } catch (error) {
    env.onError(errorText(error));
    if (directory !== null) await env.files.removeEmptyDirectory(directory).catch((e) => env.onError(errorText(e)));
    if (meetingId !== null) await env.store.deleteMeetingRows(meetingId).catch((e) => env.onError(errorText(e)));
    rt.dispatch({ type: "meeting_failed", message: errorText(error), at: rt.nowIso() });
  }
}

/**
 * A start the user called off. The recorder is asked to stop in order and its end is
 * awaited before the meeting's files go, so no scratch audio is left behind to be
 * reported as unmovable at every later start.
 */
export async function cancelStart(rt: RuntimeShape, meetingId: number): Promise<void> {
  rt.cancelledStarts.add(meetingId);
  const session = rt.currentSession;
  rt.currentSession = null;
  rt.clearStartTimeout();
  rt.forgetLevel();
  if (session !== null) {
    await session.spawning?.catch(() => undefined);
    await endRecorder(rt, session);
  }
  await rt.env.store.finishRecording(meetingId, { durationS: 0, pausedS: 0, audioBytes: 0 });
  await discardMeeting(rt, meetingId, { cancelled: true });
}

export async function finishRecording(rt: RuntimeShape, effect: EffectOf<"finish_recording">, batch: readonly Effect[]): Promise<void> {
  const { env } = rt;
  const { meetingId } = effect;
  const session = rt.sessions.get(meetingId) ?? rt.currentSession;
  try {
    rt.forgetLevel();
    const folder = await rt.meetingPath(meetingId);
    const audioBytes = folder === undefined ? 0 : await env.files.audioBytes(folder);
    await env.store.finishRecording(meetingId, { durationS: effect.durationS, pausedS: effect.pausedS, audioBytes });
    const failed = batch.find((e): e is EffectOf<"set_status"> => e.type === "set_status" && e.meetingId === meetingId && e.status === "error");
    await rt.debug.finishRecording(meetingId, failed ? (failed.error ?? "") : null);
    if (session !== null && session !== undefined && session.meetingId === meetingId) await env.store.renameFolder(meetingId, session.title);
  } finally {
    if (rt.currentSession?.meetingId === meetingId) rt.currentSession = null;
  }
}

export async function discardMeeting(
  rt: RuntimeShape,
  meetingId: number,
  how: { cancelled: boolean },
): Promise<void> {
  const { env } = rt;
  if (!how.cancelled && rt.debug.has(meetingId)) await rt.debug.waitForRecorderEnd(meetingId);
  const timeline = rt.debug.timelineCopy();
  const folder = await rt.meetingPath(meetingId);
  const row = await env.store.meetingFolder(meetingId);
  await env.store.setStatus(meetingId, "discarded", null);
  rt.discardedMeetingId = meetingId;
  if (how.cancelled) {
    rt.meetingsVersion += 1;
    rt.dispatch({ type: "start_cancelled", meetingId });
  }
  rt.broadcast();
  await rt.debug.writeSummary(meetingId, "discarded", null, timeline);
  rt.sessions.delete(meetingId);
  if (folder !== undefined && row !== undefined) {
    await env.files.deleteDiscarded(folder, await env.files.exportFile(row.folder, row.root_directory));
  }
  await env.store.markAudioDeleted(meetingId);
  // The lists (and the audio on disk they add up) are read again now the audio is gone.
  rt.meetingsVersion += 1;
  rt.broadcast();
}

export async function setTitle(rt: RuntimeShape, effect: EffectOf<"set_title">): Promise<void> {
  const { meetingId, title } = effect;
  if (rt.cancelledStarts.has(meetingId)) return;
  await rt.env.store.setTitle(meetingId, title);
  if (rt.cancelledStarts.has(meetingId)) return;
  rt.meetingsVersion += 1;
  if (rt.currentSession?.meetingId === meetingId) rt.currentSession.title = title;
  else await rt.env.store.renameFolder(meetingId, title);
  rt.broadcast();
}

export async function setStatus(rt: RuntimeShape, effect: EffectOf<"set_status">): Promise<void> {
  const { meetingId, status } = effect;
  await rt.env.store.setStatus(meetingId, status, effect.error ?? null);
  rt.meetingsVersion += 1;
  rt.broadcast();
  if (status !== "ready" && status !== "error") return;
  if (rt.debug.has(meetingId)) {
    await rt.debug.waitForRecorderEnd(meetingId);
    await rt.debug.writeSummary(meetingId, status, effect.error ?? null);
  }
  rt.sessions.delete(meetingId);
}

// --- processing ---

export async function spawnProcessor(rt: RuntimeShape, effect: EffectOf<"spawn_processor">): Promise<void> {
  const { meetingId } = effect;
  if (rt.shuttingDown) return;
  const folder = await rt.meetingPath(meetingId).catch(() => undefined);
  if (folder === undefined) {
    rt.dispatch({ type: "process_error", meetingId, message: "The meeting folder is missing." });
    return;
  }
  rt.collectors.set(meetingId, { segments: [], modelIdAsr: "", modelIdDiar: "", modelIdEmbedding: "" });
  try {
    await rt.env.sidecar.process(folder, effect.expectedSpeakers, (event) => onProcessingEvent(rt, meetingId, event));
  } catch (error) {
    rt.env.onError(errorText(error));
    rt.collectors.delete(meetingId);
    rt.dispatch({ type: "process_error", meetingId, message: errorText(error) });
  }
}

const numberOr = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

function collectSegment(event: EngineEvent): ProcessedSegment {
  const track = event.track === "mic" ? "mic" : "system";
  const embedding = track === "system" ? parseEngineVoiceprint(event.embedding) : null;
  const rms = event.mic_rms_dbfs;
  return {
    track,
    start: numberOr(event.start, 0),
    end: numberOr(event.end, 0),
    diar_label: typeof event.diar_label === "string" ? event.diar_label : null,
    text: typeof event.text === "string" ? event.text : "",
    words: Array.isArray(event.words) ? event.words : [],
    embedding: embedding === null ? null : Array.from(embedding),
    mic_rms_dbfs: track === "mic" && typeof rms === "number" && Number.isFinite(rms) ? rms : null,
  } as ProcessedSegment;
}

function closedMessage(event: EngineEvent): string {
  const { code, signal } = event;
  const end = typeof code === "number" ? `exit ${code}` : typeof signal === "number" ? `signal ${signal}` : "unknown exit";
  const lines = typeof event.stderr_tail === "string" ? event.stderr_tail.split("\n").filter((line) => line.trim() !== "").slice(-3) : [];
  return `Processing stopped before it finished (${end}${lines.length > 0 ? `): ${lines.join("\n")}` : ")"}`;
}

function onProcessingEvent(rt: RuntimeShape, meetingId: number, event: EngineEvent): void {
  rt.debug.processingEvent(meetingId, event);
  const collector = rt.collectors.get(meetingId);
  switch (eventName(event)) {
    case "progress": {
      const raw = event.stage;
      const known = (PROCESSING_STAGES as readonly unknown[]).includes(raw);
      const entry: ProgressEntry = known
        ? { stage: raw as ProgressEntry["stage"] }
        : { stage: "unknown", rawStage: typeof raw === "string" ? raw : String(raw) };
      if (typeof event.fraction === "number") entry.fraction = event.fraction;
      if (typeof event.message === "string") entry.message = event.message;
      rt.progress.set(meetingId, entry);
      rt.broadcast();
      return;
    }
    case "segment":
      collector?.segments.push(collectSegment(event));
      return;
    case "done": {
      rt.results.set(meetingId, {
        segments: collector?.segments ?? [],
        modelIdAsr: String(event.model_id_asr ?? ""),
        modelIdDiar: String(event.model_id_diar ?? ""),
        modelIdEmbedding: String(event.model_id_embedding ?? ""),
      });
      const skipped = Array.isArray(event.skipped_tracks) ? event.skipped_tracks.map(String) : undefined;
      rt.dispatch({
        type: "process_done",
        meetingId,
        ...(skipped !== undefined ? { skippedTracks: skipped.filter((t): t is "mic" | "system" => t === "mic" || t === "system") } : {}),
      });
      return;
    }
    case "error":
      if (event.fatal !== true) return;
      rt.results.delete(meetingId);
      rt.collectors.delete(meetingId);
      rt.progress.delete(meetingId);
      rt.dispatch({ type: "process_error", meetingId, message: textOf(event.message) || "processing failed" });
      return;
    case "closed":
      if (rt.results.has(meetingId) || collector === undefined) return;
      rt.collectors.delete(meetingId);
      rt.progress.delete(meetingId);
      rt.dispatch({ type: "process_closed", meetingId, message: closedMessage(event) });
      return;
  }
}

export async function storeProcessed(rt: RuntimeShape, meetingId: number): Promise<"abort" | undefined> {
  const { env } = rt;
  const result = rt.results.get(meetingId);
  if (result === undefined) {
    rt.dispatch({ type: "process_error", meetingId, message: "The transcript was lost before it could be stored." });
    return "abort";
  }
  try {
    await env.store.storeProcessed(
      meetingId,
      { modelIdAsr: result.modelIdAsr, modelIdDiar: result.modelIdDiar, modelIdEmbedding: result.modelIdEmbedding },
      result.segments,
    );
    const settings = rt.requireSettings();
    await env.store.matchMeetingSpeakers(meetingId, {
      enabled: settings.speakerMatchAutoEnabled,
      autoBand: settings.speakerMatchAuto,
      reviewBand: settings.speakerMatchReview,
      minMeetings: settings.speakerMatchMinMeetings,
      minVoiceprints: settings.speakerMatchMinVoiceprints,
    });
  } catch (error) {
    env.onError(errorText(error));
    rt.results.delete(meetingId);
    rt.collectors.delete(meetingId);
    rt.dispatch({ type: "process_error", meetingId, message: errorText(error) });
    return "abort";
  }
  rt.results.delete(meetingId);
  rt.collectors.delete(meetingId);
  rt.progress.delete(meetingId);
  rt.dispatch({ type: "process_stored", meetingId });
  return undefined;
}

export async function writeExportEffect(rt: RuntimeShape, meetingId: number): Promise<void> {
  try {
    await rt.env.writeExport(meetingId);
  } catch (error) {
    rt.env.onError(errorText(error), "exports");
    return;
  }
  await rt.upkeep.reconcileIncompleteMeetings(rt.currentSession?.meetingId ?? null);
}

// --- prompt ---

export function showPrompt(rt: RuntimeShape, effect: EffectOf<"show_prompt">): void {
  const { state } = rt;
  if ((state.phase !== "starting" && state.phase !== "recording") || state.meetingId !== effect.meetingId) return;
  const logger = rt.debug.logger();
  let shown: Promise<void>;
  try {
    shown = rt.env.ui.showPrompt(effect.meetingId, effect.prefill, logger, effect.newApp);
  } catch (error) {
    logger(`prompt_show_error:${errorText(error)}`);
    return;
  }
  let finished = false;
  const watchdog = rt.env.setTimer(() => {
    if (!finished) logger("prompt_show_timeout");
  }, PROMPT_WATCHDOG_MS);
  shown.then(
    () => {
      finished = true;
      rt.env.clearTimer(watchdog);
    },
    (error) => {
      finished = true;
      rt.env.clearTimer(watchdog);
      logger(`prompt_show_error:${errorText(error)}`);
    },
  );
}
