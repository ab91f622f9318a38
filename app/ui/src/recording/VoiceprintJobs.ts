// Voiceprints computed for a stored meeting on request (the speaker pages, the idle
// backfill): one engine `embed` child per meeting, shared by callers that ask twice, and
// cancelled when a recording or processing starts, the meeting is deleted or Tolvek quits.
import { ALREADY_PROCESSING, AUDIO_MISSING, FOLDER_MISSING, SHUTTING_DOWN, UPDATE_INSTALLING } from "./RefusalTexts";
import type { RuntimeCore } from "./RuntimeCore";

interface VoiceprintJob {
  meetingId: number;
  cancelled: boolean;
  reason?: string;
  handle?: { kill(): Promise<void> };
}

export interface VoiceprintOutcome {
  embeddedSegments: number;
  skippedSegments: number;
  unembeddedSegments: number;
}

export class VoiceprintJobs {
  private readonly jobs = new Map<number, VoiceprintJob>();
  private readonly computations = new Map<number, Promise<VoiceprintOutcome>>();

  constructor(private readonly rt: RuntimeCore) {}

  /** Jobs under way (their children may still be running). */
  count(): number {
    return this.jobs.size;
  }

  /** Every job, or the one of `meetingId`; each then fails with `reason`. */
  cancel(reason: string, meetingId?: number): void {
    for (const job of this.jobs.values()) {
      if (meetingId !== undefined && job.meetingId !== meetingId) continue;
      job.cancelled = true;
      job.reason = reason;
      void job.handle?.kill().catch(() => undefined);
    }
  }

  compute(meetingId: number): Promise<VoiceprintOutcome> {
    const running = this.computations.get(meetingId);
    if (running !== undefined) return running;
    const computation = this.run(meetingId).finally(() => {
      if (this.computations.get(meetingId) === computation) this.computations.delete(meetingId);
    });
    this.computations.set(meetingId, computation);
    return computation;
  }

  private async run(meetingId: number): Promise<VoiceprintOutcome> {
    const { rt } = this;
    if (rt.updateInstalling) throw new Error(UPDATE_INSTALLING);
    const job: VoiceprintJob = { meetingId, cancelled: false };
    this.jobs.set(meetingId, job);
    rt.broadcast();
    const cancelled = () => new Error(job.reason ?? "Cancelled: a recording started");
    try {
      // Each await below may let a recording begin: the state is checked again after it.
      const checkState = () => {
        if (rt.state.phase !== "idle") throw new Error("Stop the current recording before computing voiceprints.");
        if (rt.state.processing.includes(meetingId) || rt.state.queue.includes(meetingId)) throw new Error(ALREADY_PROCESSING);
      };
      if (rt.shuttingDown) throw new Error(SHUTTING_DOWN);
      if (rt.updateInstalling) throw new Error(UPDATE_INSTALLING);
      checkState();
      const plan = await rt.env.store.getVoiceprintBackfillPlan(meetingId);
      if (!plan.eligible) throw new Error("This meeting is not eligible for voiceprints.");
      checkState();
      const folder = await rt.meetingPath(meetingId);
      if (folder === undefined) throw new Error(FOLDER_MISSING);
      if (!(await rt.env.files.tracksDecode(folder))) throw new Error(AUDIO_MISSING);
      if (rt.updateInstalling) throw new Error(UPDATE_INSTALLING);
      let batch;
      try {
        batch = await rt.env.sidecar.embed(await rt.env.files.trackPath(folder, "system"), plan.segments, undefined, undefined, (child) => {
          job.handle = child;
          if (job.cancelled) void child.kill().catch(() => undefined);
        });
      } catch (error) {
        throw job.cancelled ? cancelled() : error;
      }
      if (job.cancelled) throw cancelled();
      await rt.env.store.storeVoiceprintBackfill(meetingId, batch.modelIdEmbedding, batch.embeddings);
      return {
        embeddedSegments: batch.embeddedSegments,
        skippedSegments: batch.skippedSegments,
        unembeddedSegments: batch.unembeddedSegments,
      };
    } finally {
      if (this.jobs.get(meetingId) === job) this.jobs.delete(meetingId);
      rt.broadcast();
    }
  }
}
