// Keeping the library consistent with the disk and the user's retention choice: at
// start-up (recordings left in the scratch area, meetings a crash interrupted, discarded
// audio, missing durations) and whenever the runtime falls idle (old discards, expired
// audio, missing voiceprints). Every duty gives way to recording and processing.
import { storedTimeMs } from "../db/time";
import { errorText } from "../shared/errors";
import type { MeetingRow } from "../meetings/types";
import type { DebugCapture } from "../recording/DebugCapture";
import type { Track, TrackState } from "../recording/RecordingEnvironment";
import type { RuntimeCore } from "../recording/RuntimeCore";
import type { VoiceprintOutcome } from "../recording/VoiceprintJobs";

export interface SettleAnswer {
  pending: Set<number>;
  unknown: boolean;
}

/** What the upkeep is given of the runtime: its core, the debug log and the voiceprint jobs. */
export type LibraryUpkeepHost = RuntimeCore & {
  readonly debug: Pick<DebugCapture, "backfillError">;
  computeVoiceprints(meetingId: number): Promise<VoiceprintOutcome>;
};

export const DISCARD_KEEP_MS = 604_800_000;
const DAY_MS = 86_400_000;
const OPERATION_BUSY = "A meeting operation is already in progress.";

/**
 * What recovery does with an interrupted meeting: process it when both tracks hold audio;
 * otherwise delete only the tracks the engine positively found to hold no audio, and count
 * the meeting's audio as deleted once no track is left. A track it could not inspect (a
 * time-out, a crash) is kept, and so is a good track beside a bad one.
 */
export type RecoveryAction = { kind: "process" } | { kind: "delete_audio"; tracks: Track[]; audioGone: boolean };

export function recoveryActionFor(states: Record<Track, TrackState>): RecoveryAction {
  if (states.mic === "audio" && states.system === "audio") return { kind: "process" };
  const tracks = (["mic", "system"] as const).filter((track) => states[track] === "not_audio");
  const audioGone = (["mic", "system"] as const).every((track) => states[track] === "not_audio" || states[track] === "missing");
  return { kind: "delete_audio", tracks, audioGone };
}

const readsBack = (text: string | null | undefined): text is string => {
  if (typeof text !== "string") return false;
  const time = Date.parse(text);
  return Number.isFinite(time) && new Date(time).toISOString() === text;
};

export class LibraryUpkeep {
  private discardsRunning = false;
  private retentionRunning = false;
  private backfill: Promise<void> | null = null;
  private startupRun: Promise<void> | null = null;
  private readonly failedBackfills = new Set<number>();

  constructor(private readonly rt: LibraryUpkeepHost) {}

  /** Activity began: a recording, processing or shutdown makes every duty stop. */
  private activity(): boolean {
    return !this.rt.isIdle();
  }

  /** The expired-discard removal or the retention is running (an update must wait). */
  holdsUpdates(): boolean {
    return this.discardsRunning || this.retentionRunning;
  }

  async settled(): Promise<void> {
    await Promise.allSettled([this.startupRun, this.backfill].filter((run) => run !== null));
  }

  private report(message: string): void {
    this.rt.env.onError(message);
  }

  async settleLeftoverScratch(meetingId?: number): Promise<SettleAnswer> {
    const { env } = this.rt;
    try {
      const outcome = await env.files.settleScratch(async (id) => (await this.rt.meetingPath(id).catch(() => undefined)) ?? undefined, meetingId);
      for (const failure of outcome.failures) this.report(`A recording could not be moved into its meeting folder: ${failure}`);
      return { pending: new Set(outcome.pending), unknown: false };
    } catch (error) {
      this.report(errorText(error));
      return { pending: new Set(), unknown: true };
    }
  }

  async recoverInterruptedMeetings(settled: SettleAnswer): Promise<void> {
    const { env } = this.rt;
    let rows: MeetingRow[];
    try {
      rows = await env.store.markInterrupted();
    } catch (error) {
      this.report(errorText(error));
      return;
    }
    for (const row of rows) {
      if (settled.unknown || settled.pending.has(row.id)) continue;
      try {
        // A recording that ended without its finish (a crash, a kill) never had its folder
        // renamed after the title chosen while it ran: it is named as the library calls it.
        const renamed = row.status === "recording" || row.status === "paused" ? await env.store.renameFolder(row.id, row.title) : "";
        const name = typeof renamed === "string" && renamed !== "" ? renamed : row.folder;
        const folder = await env.files.meetingDirectory(name, row.root_directory);
        const states = await env.files.trackStates(folder);
        const action = recoveryActionFor(states);
        if (action.kind === "process") {
          this.rt.dispatch({ type: "recovered", meetingId: row.id, expectedSpeakers: row.expected_speakers });
        } else {
          await env.files.deleteTracks(folder, action.tracks);
          if (action.audioGone) await env.store.markAudioDeleted(row.id);
          else if (action.tracks.length > 0) await this.measureKeptAudio(row.id, folder, states);
        }
      } catch (error) {
        this.report(errorText(error));
      }
    }
  }

  /** The meeting's length and size become those of the tracks recovery kept. */
  private async measureKeptAudio(meetingId: number, folder: string, states: Record<Track, TrackState>): Promise<void> {
    const { env } = this.rt;
    let bytes = 0;
    let duration: number | null = null;
    for (const track of ["mic", "system"] as const) {
      if (states[track] === "not_audio" || states[track] === "missing") continue;
      const path = await env.files.trackPath(folder, track);
      bytes += (await env.files.fileSize(path)) ?? 0;
      if (states[track] !== "audio") continue;
      const length = (await env.inspectTrack(path))?.duration_s;
      if (typeof length === "number" && length > 0) duration = Math.max(duration ?? 0, length);
    }
    await env.store.updateKeptAudio(meetingId, duration, bytes);
  }

  async purgeDiscardedAudio(): Promise<void> {
    const { env } = this.rt;
    let rows: MeetingRow[];
    try {
      rows = await env.store.listDiscardedWithAudio();
    } catch (error) {
      this.report(errorText(error));
      return;
    }
    for (const row of rows) {
      try {
        const folder = await env.files.meetingDirectory(row.folder, row.root_directory);
        await env.files.deleteDiscarded(folder, await env.files.exportFile(row.folder, row.root_directory));
        await env.store.markAudioDeleted(row.id);
      } catch (error) {
        this.report(errorText(error));
      }
    }
  }

  async reconcileIncompleteMeetings(recordingId: number | null): Promise<void> {
    const { env } = this.rt;
    let rows: MeetingRow[];
    try {
      rows = await env.store.listIncompleteMeetings();
    } catch (error) {
      this.report(errorText(error));
      return;
    }
    for (const row of rows) {
      // Audio that was deleted (the retention, a recovery that found no sound) can never be
      // measured: it would be reported at every start and after every export, for good.
      if (row.id === recordingId || row.audio_deleted_at !== null) continue;
      try {
        const folder = await env.files.meetingDirectory(row.folder, row.root_directory);
        const durations: number[] = [];
        let bytes = 0;
        for (const track of ["mic", "system"] as const) {
          const path = await env.files.trackPath(folder, track);
          const size = await env.files.fileSize(path);
          const duration = size === undefined ? undefined : (await env.inspectTrack(path))?.duration_s;
          if (size === undefined || !(typeof duration === "number" && duration > 0)) continue;
          durations.push(duration);
          bytes += size;
        }
        if (durations.length === 0) {
          this.report(`Could not inspect audio for meeting ${row.id}.`);
          continue;
        }
        if (!(await env.store.updateReconciledMeeting(row.id, Math.max(...durations), bytes))) continue;
        try {
          await env.writeExport(row.id);
        } catch (error) {
          env.onError(`Could not export meeting ${row.id}: ${errorText(error)}`, "exports");
        }
      } catch (error) {
        this.report(`Could not reconcile meeting ${row.id}: ${errorText(error)}`);
      }
    }
  }

  /** The start-up's background part: old discards, then the retention. */
  runStartupDuties(): Promise<void> {
    this.startupRun ??= (async () => {
      await this.deleteExpiredDiscards();
      await this.applyAudioRetention();
    })().catch((error) => this.report(errorText(error)));
    return this.startupRun;
  }

  async deleteExpiredDiscards(): Promise<void> {
    const { rt } = this;
    const { env } = rt;
    if (this.discardsRunning || this.activity()) return;
    this.discardsRunning = true;
    let removed = 0;
    try {
      const cutoff = env.now() - DISCARD_KEEP_MS;
      const rows = await env.store.listExpiredDiscards(new Date(cutoff).toISOString());
      for (const row of rows) {
        if (this.activity()) break;
        const deletedAt = storedTimeMs(row.audio_deleted_at);
        if (row.status !== "discarded" || !(deletedAt <= cutoff)) continue;
        try {
          const folder = await env.files.meetingDirectory(row.folder, row.root_directory);
          await env.files.removeMeetingFolder(folder, await env.files.exportFile(row.folder, row.root_directory));
          if (this.activity()) break;
          await env.store.deleteMeetingRows(row.id);
          removed += 1;
        } catch (error) {
          this.report(errorText(error));
        }
      }
    } catch (error) {
      this.report(errorText(error));
    } finally {
      this.discardsRunning = false;
      if (removed > 0) rt.meetingsVersion += 1;
      rt.broadcast();
    }
  }

  async applyAudioRetention(): Promise<void> {
    const { rt } = this;
    const { env } = rt;
    if (this.retentionRunning || this.activity()) return;
    this.retentionRunning = true;
    let deleted = 0;
    try {
      const settings = rt.requireSettings();
      const clockStart = settings.retentionClockStart;
      if (!readsBack(clockStart)) {
        const now = rt.nowIso();
        rt.settings = { ...rt.requireSettings(), retentionClockStart: now };
        await env.store.saveSettings({ retentionClockStart: now });
        return;
      }
      const days = settings.retentionDays;
      if (typeof days !== "number" || !Number.isFinite(days) || days <= 0) return;
      const cutoff = env.now() - days * DAY_MS;
      if (Date.parse(clockStart) > cutoff) return;
      const rows = await env.store.listRetentionExpired(new Date(cutoff).toISOString());
      for (const row of rows) {
        if (this.activity()) break;
        try {
          await env.store.runMeetingOperation(async () => {
            if (this.activity()) return;
            const meeting = await env.store.meeting(row.id);
            const started = meeting === undefined ? NaN : storedTimeMs(meeting.started_at);
            if (meeting === undefined || meeting.status !== "ready" || meeting.audio_deleted_at !== null || !(started <= cutoff)) return;
            await env.files.deleteAudio(await env.files.meetingDirectory(meeting.folder, meeting.root_directory));
            deleted += 1;
            await env.store.markAudioDeleted(meeting.id);
          });
        } catch (error) {
          if (!errorText(error).startsWith(OPERATION_BUSY)) this.report(errorText(error));
        }
      }
    } catch (error) {
      this.report(errorText(error));
    } finally {
      this.retentionRunning = false;
      if (deleted > 0) rt.meetingsVersion += 1;
      rt.broadcast();
    }
  }

  runVoiceprintBackfill(): Promise<void> {
    if (this.backfill !== null) return this.backfill;
    const run = (async () => {
      // A run that a recording cancelled goes again as soon as the runtime is idle once more.
      while ((await this.backfillOnce()) && !this.blocked());
    })().finally(() => {
      if (this.backfill === run) this.backfill = null;
    });
    this.backfill = run;
    return run;
  }

  private blocked(): boolean {
    return this.activity() || this.rt.updateInstalling;
  }

  /** True when a cancelled run asks to go again. */
  private async backfillOnce(): Promise<boolean> {
    const { rt } = this;
    if (this.blocked()) return false;
    let again = false;
    try {
      const candidates = (await rt.env.store.listVoiceprintBackfillCandidates()).filter((id) => !this.failedBackfills.has(id));
      for (const [index, meetingId] of candidates.entries()) {
        if (this.blocked()) break;
        rt.voiceprintBackfill = { running: true, remaining: candidates.length - index - 1, meetingId };
        rt.broadcast();
        try {
          await rt.computeVoiceprints(meetingId);
        } catch (error) {
          if (errorText(error).includes("Cancelled:")) {
            again = true;
            break;
          }
          this.failedBackfills.add(meetingId);
          await rt.debug.backfillError(meetingId, error);
        }
      }
    } finally {
      rt.voiceprintBackfill = { running: false, remaining: 0, meetingId: null };
      rt.broadcast();
    }
    return again;
  }
}
