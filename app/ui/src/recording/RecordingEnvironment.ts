// What the recording runtime needs from the rest of the application, and the
// application's own wiring of it (library, files, engine, clock).
import { scratchDirectory } from "../db/LibraryDatabase";
import {
  computeEmbeddings,
  inspectAudio,
  inspectTrackAudio,
  listDevices,
  readPermissions,
  settleLeftoverRecordings,
  startProcessing,
  startRecorder,
  startWatch,
  type EmbeddingRequest,
  type RecorderOptions,
  type TrackAudio,
} from "../engine/EngineCommands";
import { interruptRecorder, shutdownEngineChildren, type EngineChild, type SpawnEngine } from "../engine/EngineClient";
import type { EngineListener } from "../engine/EngineEvent";
import type { AudioDevice, EmbeddingBatch, PermissionPair, SettleOutcome } from "../engine/EngineValues";
import { writeExport } from "../exports/Exports";
import { meetingDirectory, newMeetingRoot, planFolder, renameFolder } from "../exports/MeetingFolders";
import { getVersion } from "../host/app";
import { emit } from "../host/events";
import { exists, lstat, mkdir, readDir, remove, stat } from "../host/fs";
import { join } from "../host/path";
import { isMeetingOperationRunning, runMeetingOperation } from "../meetings/MeetingOperation";
import * as meetings from "../meetings/MeetingStore";
import { storeProcessed, type ProcessedSegment, type ProcessingModels } from "../meetings/ProcessingResults";
import type { MeetingRow, MeetingStatus } from "../meetings/types";
import type { Settings } from "../settings/Settings";
import { loadSettings, saveSettings } from "../settings/SettingsStore";
import { matchMeetingSpeakers, type MatchOptions } from "../speakers/SpeakerMatcher";
import { getVoiceprintBackfillPlan, listVoiceprintBackfillCandidates, storeVoiceprintBackfill, type BackfillSegment } from "../speakers/VoiceprintBackfill";
import { openDebugWriter, type DebugWriter } from "./DebugCaptureWriter";
import type { TrayState } from "./RecordingState";

export interface TrayUpdate {
  state: TrayState;
  title?: string;
  elapsedS: number;
  graceRemainingS?: number;
  trackWarnings: string[];
}

export type ErrorCategory = "exports";

export type Track = "mic" | "system";
/** A track file as recovery sees it: absent, or what the engine's inspection told. */
export type TrackState = TrackAudio | "missing";

export interface RecordingEnvironment {
  store: {
    loadSettings(): Promise<Settings>;
    saveSettings(patch: Partial<Settings>): Promise<void>;
    planFolder(input: { prefill: string; startedAt: string }): Promise<string>;
    renameFolder(meetingId: number, title: string): Promise<unknown>;
    createMeeting(input: {
      prefill: string;
      triggerApp: string | null;
      startedAt: string;
      folder: string;
      rootDirectory: string | null;
    }): Promise<number>;
    setTitle(meetingId: number, title: string): Promise<void>;
    setExpectedSpeakers(meetingId: number, count: number | null): Promise<void>;
    setMeetingInput(meetingId: number, input: { name: string; transport?: string | null }): Promise<void>;
    setStatus(meetingId: number, status: MeetingStatus, error: string | null): Promise<void>;
    finishRecording(meetingId: number, figures: { durationS: number; pausedS: number; audioBytes: number }): Promise<void>;
    markAudioDeleted(meetingId: number): Promise<void>;
    markInterrupted(): Promise<MeetingRow[]>;
    listDiscardedWithAudio(): Promise<MeetingRow[]>;
    listExpiredDiscards(cutoff: string): Promise<MeetingRow[]>;
    listRetentionExpired(cutoff: string): Promise<MeetingRow[]>;
    listIncompleteMeetings(): Promise<MeetingRow[]>;
    updateReconciledMeeting(meetingId: number, durationS: number, audioBytes: number): Promise<boolean>;
    updateKeptAudio(meetingId: number, durationS: number | null, audioBytes: number): Promise<void>;
    meetingFolder(meetingId: number): Promise<{ folder: string; root_directory: string | null } | undefined>;
    meeting(meetingId: number): Promise<MeetingRow | undefined>;
    deleteMeetingRows(meetingId: number): Promise<void>;
    storeProcessed(meetingId: number, models: ProcessingModels, segments: readonly ProcessedSegment[]): Promise<void>;
    getVoiceprintBackfillPlan(meetingId: number): Promise<{ eligible: boolean; segments: BackfillSegment[] }>;
    listVoiceprintBackfillCandidates(): Promise<number[]>;
    storeVoiceprintBackfill(meetingId: number, modelIdEmbedding: string, embeddings: EmbeddingBatch["embeddings"]): Promise<void>;
    matchMeetingSpeakers(meetingId: number, options: MatchOptions): Promise<void>;
    runMeetingOperation<T>(action: () => Promise<T>): Promise<T>;
    isMeetingOperationRunning(): boolean;
  };
  files: {
    listAudioDevices(): Promise<AudioDevice[]>;
    meetingDirectory(folder: string, rootDirectory: string | null): Promise<string>;
    newMeetingDirectory(folder: string): Promise<{ directory: string; rootDirectory: string | null }>;
    exportFile(folder: string, rootDirectory: string | null): Promise<string>;
    ensureDirectory(path: string): Promise<void>;
    removeEmptyDirectory(path: string): Promise<void>;
    audioBytes(directory: string): Promise<number>;
    fileSize(path: string): Promise<number | undefined>;
    deleteAudio(directory: string): Promise<boolean>;
    deleteDiscarded(directory: string, notePath: string): Promise<void>;
    removeMeetingFolder(directory: string, notePath: string): Promise<void>;
    tracksDecode(directory: string): Promise<boolean>;
    /** Each track's state; an empty file holds no audio. */
    trackStates(directory: string): Promise<Record<Track, TrackState>>;
    /** Deletes those track files where they exist. */
    deleteTracks(directory: string, tracks: readonly Track[]): Promise<void>;
    trackPath(directory: string, track: Track): Promise<string>;
    scratchDirectory(): Promise<string>;
    settleScratch(destination: (meetingId: number) => Promise<string | undefined>, onlyId?: number): Promise<SettleOutcome>;
  };
  sidecar: {
    record(options: RecorderOptions): Promise<EngineChild>;
    watch(listener: EngineListener): Promise<EngineChild>;
    process(folder: string, expectedSpeakers: number | null | undefined, listener: EngineListener): Promise<EngineChild>;
    embed(
      systemTrackPath: string,
      segments: readonly EmbeddingRequest[],
      timeoutMs?: number,
      spawn?: SpawnEngine,
      onSpawn?: (child: EngineChild) => void,
    ): Promise<EmbeddingBatch>;
    interrupt(child: EngineChild, waitMs?: number): Promise<void>;
    shutdown(): Promise<void>;
  };
  permissions: { read(): Promise<PermissionPair> };
  ui: {
    showStartBlocked(message: string): Promise<void>;
    showPrompt(meetingId: number, prefill: string, logger: (line: string) => void, newApp?: { bundleId: string; name: string }): Promise<void>;
    closePrompt(): Promise<void>;
    updateTray(update: TrayUpdate): Promise<void>;
  };
  isMicMuted(): boolean;
  writeExport(meetingId: number): Promise<unknown>;
  /** Milliseconds since the epoch. */
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  onError(message: string, category?: ErrorCategory): void;
  debug: {
    open(folder: string): DebugWriter;
    error(error: unknown): void;
    appVersion(): Promise<string>;
    inputDevice(uid: string): Promise<AudioDevice | undefined>;
  };
  inspectTrack(path: string): Promise<Record<string, unknown> | undefined>;
  settingsUpdated(): Promise<void>;
}

const TRACKS = ["mic.flac", "system.flac"] as const;
const DEBUG_FILES = new Set(["debug.log", "debug.json"]);

async function sizeOf(path: string): Promise<number | undefined> {
  try {
    if (!(await exists(path))) return undefined;
    const info = await stat(path);
    return info.isFile ? info.size : undefined;
  } catch {
    return undefined;
  }
}

async function removeIfExists(path: string, recursive = false): Promise<void> {
  if (await exists(path)) await remove(path, { recursive });
}

async function meetingFolderOf(meetingId: number) {
  const row = await meetings.getMeeting(meetingId);
  return row === undefined ? undefined : { folder: row.folder, root_directory: row.root_directory };
}

/** The application's files on the host's file service. */
export const hostFiles: RecordingEnvironment["files"] = {
  listAudioDevices: () => listDevices(),
  meetingDirectory,
  async newMeetingDirectory(folder) {
    const rootDirectory = await newMeetingRoot();
    const directory = await meetingDirectory(folder, rootDirectory);
    await mkdir(directory, { recursive: true });
    return { directory, rootDirectory };
  },
  exportFile: async (folder, rootDirectory) => join(await meetingDirectory(folder, rootDirectory), `${folder}.md`),
  ensureDirectory: (path) => mkdir(path, { recursive: true }),
  async removeEmptyDirectory(path) {
    if ((await exists(path)) && (await readDir(path)).length === 0) await remove(path);
  },
  async audioBytes(directory) {
    let total = 0;
    for (const name of TRACKS) total += (await sizeOf(await join(directory, name))) ?? 0;
    return total;
  },
  fileSize: sizeOf,
  async deleteAudio(directory) {
    for (const name of TRACKS) await removeIfExists(await join(directory, name));
    return true;
  },
  async deleteDiscarded(directory, notePath) {
    if (await exists(directory)) {
      const entries = await readDir(directory);
      if (entries.some((entry) => DEBUG_FILES.has(entry.name))) {
        for (const entry of entries) {
          if (!DEBUG_FILES.has(entry.name)) await remove(await join(directory, entry.name), { recursive: entry.isDirectory });
        }
      } else {
        await remove(directory, { recursive: true });
      }
    }
    await removeIfExists(notePath);
  },
  async removeMeetingFolder(directory, notePath) {
    // A folder that is a link (to a folder elsewhere, say on another disk): the link goes,
    // what it points at is never the application's to delete, nor the note inside it.
    const link = await lstat(directory).then(
      (info) => info.isSymlink,
      () => false,
    );
    if (link) return remove(directory);
    await removeIfExists(directory, true);
    await removeIfExists(notePath);
  },
  async tracksDecode(directory) {
    for (const name of TRACKS) {
      const path = await join(directory, name);
      if (!(await exists(path))) return false;
      const facts = await inspectAudio(path);
      if (!(typeof facts?.duration_s === "number" && facts.duration_s > 0)) return false;
    }
    return true;
  },
  async trackStates(directory) {
    const state = async (track: Track): Promise<TrackState> => {
      const path = await join(directory, `${track}.flac`);
      const size = await sizeOf(path);
      if (size === undefined) return (await exists(path)) ? "unknown" : "missing";
      return size === 0 ? "not_audio" : inspectTrackAudio(path);
    };
    return { mic: await state("mic"), system: await state("system") };
  },
  async deleteTracks(directory, tracks) {
    for (const track of tracks) await removeIfExists(await join(directory, `${track}.flac`));
  },
  trackPath: (directory, track) => join(directory, `${track}.flac`),
  scratchDirectory,
  settleScratch: async (destination, onlyId) => settleLeftoverRecordings(await scratchDirectory(), destination, onlyId),
};

/** The runtime's environment on the library, the host and the engine; `ui` and a few hooks come from the window wiring. */
export function applicationEnvironment(
  hooks: Pick<RecordingEnvironment, "ui" | "permissions" | "isMicMuted" | "onError">,
): RecordingEnvironment {
  return {
    store: {
      loadSettings,
      saveSettings,
      planFolder: ({ prefill, startedAt }) => planFolder(startedAt, prefill),
      renameFolder,
      createMeeting: async (input) => (await meetings.createMeeting(input)).id,
      setTitle: meetings.setTitle,
      setExpectedSpeakers: meetings.setExpectedSpeakers,
      setMeetingInput: meetings.setMeetingInput,
      setStatus: meetings.setStatus,
      finishRecording: meetings.finishRecording,
      markAudioDeleted: meetings.markAudioDeleted,
      markInterrupted: meetings.markInterrupted,
      listDiscardedWithAudio: meetings.listDiscardedWithAudio,
      listExpiredDiscards: meetings.listExpiredDiscards,
      listRetentionExpired: meetings.listRetentionExpired,
      listIncompleteMeetings: meetings.listIncompleteMeetings,
      updateReconciledMeeting: meetings.updateReconciledMeeting,
      updateKeptAudio: meetings.updateKeptAudio,
      meetingFolder: meetingFolderOf,
      meeting: meetings.getMeeting,
      deleteMeetingRows: meetings.deleteMeetingRows,
      storeProcessed,
      getVoiceprintBackfillPlan,
      listVoiceprintBackfillCandidates,
      storeVoiceprintBackfill,
      matchMeetingSpeakers,
      runMeetingOperation,
      isMeetingOperationRunning,
    },
    files: hostFiles,
    sidecar: {
      record: startRecorder,
      watch: startWatch,
      process: startProcessing,
      embed: computeEmbeddings,
      interrupt: interruptRecorder,
      shutdown: shutdownEngineChildren,
    },
    permissions: hooks.permissions,
    ui: hooks.ui,
    isMicMuted: hooks.isMicMuted,
    writeExport,
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    onError: hooks.onError,
    debug: {
      open: (folder) => openDebugWriter(folder),
      error: (error) => console.error("Debug capture failed:", error),
      appVersion: getVersion,
      inputDevice: async (uid) => (await listDevices()).find((device) => device.uid === uid),
    },
    inspectTrack: (path) => inspectAudio(path),
    settingsUpdated: () => emit("tolvek:settings-updated", {}),
  };
}

/** The runtime's defaults for what the windows provide: no tray, no prompt window, errors to the console. */
export const headlessHooks: Pick<RecordingEnvironment, "ui" | "permissions" | "isMicMuted" | "onError"> = {
  ui: {
    showStartBlocked: async () => undefined,
    showPrompt: async () => undefined,
    closePrompt: async () => undefined,
    updateTray: async () => undefined,
  },
  permissions: { read: () => readPermissions() },
  isMicMuted: () => false,
  onError: (message) => console.error(message),
};
