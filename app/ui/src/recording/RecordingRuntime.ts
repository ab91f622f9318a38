// The living recording controller of the main window: the state and settings in memory,
// the effect queue, the recorder and watch sessions, the snapshot the windows show, the
// user's operations, start-up and shutdown.
import { errorText, toError } from "../shared/errors";
import { defaultSettings, type Settings } from "../settings/Settings";
import { DebugCapture } from "./DebugCapture";
import { MicWatch } from "./MicWatch";
import { classifyOutputRoute, healthyTracks, outputRouteNoticeFor, trackWarnings, type ClassifiedRoute, type OutputRouteNotice, type TrackHealth } from "./OutputRoute";
import {
  answerOutputRoute,
  elapsedSeconds,
  resetOutputRouteAnswers,
  sendRecorder,
  spawnRecorder,
  userSwitchInput,
  type MicSkip,
  type RecorderInput,
  type RecorderSession,
} from "./RecorderSession";
import type { RecordingEnvironment } from "./RecordingEnvironment";
import * as effects from "./RecordingEffects";
import { reduceRecordingState } from "./RecordingReducer";
import { initialRecordingState, trayStateOf, type Action, type Effect, type Phase, type RecordingState, type TrayState } from "./RecordingState";
import { LibraryUpkeep } from "../upkeep/LibraryUpkeep";

export interface LevelReading {
  micDbfs: number;
  systemDbfs: number;
  at: number;
}

export interface DiscardNotice {
  minDurationS: number;
  until: string;
}

export interface VoiceprintBackfillStatus {
  running: boolean;
  remaining: number;
  meetingId: number | null;
}

export interface RecordingSnapshot {
  tray: TrayState;
  phase: Phase;
  meetingId?: number;
  title?: string;
  meetingsVersion: number;
  elapsedS: number;
  graceRemainingS?: number;
  processing: number[];
  queued: number[];
  progress: Record<number, effects.ProgressEntry>;
  input?: RecorderInput;
  outputRoute: ClassifiedRoute | null;
  outputRouteNotice: OutputRouteNotice | null;
  micSkipped: MicSkip[];
  micAttaching?: string;
  trackHealth: TrackHealth;
  discardedMeetingId?: number;
  discardNotice: DiscardNotice | null;
  voiceprintBackfill: VoiceprintBackfillStatus;
  voiceprintJobs: number;
  updateInstalling: boolean;
}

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

const DISCARD_NOTICE_MS = 5_000;
const TRAY_TICK_MS = 1_000;
const UPDATE_INSTALLING = "An update is being installed.";
const SHUTTING_DOWN = "Tolvek is shutting down.";
const ALREADY_PROCESSING = "This meeting is already processing.";
const FOLDER_MISSING = "The meeting folder is missing.";
const AUDIO_MISSING = "The meeting audio is missing.";

/** Actions dropped without a word while an update install holds the lock. */
const heldByUpdate = new Set<Action["type"]>([
  "auto_start_retry",
  "mic_active",
  "retry_transcription",
  "recovered",
  "sidecar_stopped",
  "process_done",
  "process_closed",
  "process_stored",
  "process_error",
]);

function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  let reject: (error: unknown) => void = () => undefined;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => undefined);
  return { promise, resolve, reject };
}

export class RecordingRuntime {
  state: RecordingState = initialRecordingState();
  settings: Settings | null = null;
  settingsWriteCount = 0;
  shuttingDown = false;
  updateInstalling = false;
  meetingsVersion = 0;
  discardedMeetingId: number | undefined;
  discardNotice: DiscardNotice | null = null;

  // recorder
  readonly sessions = new Map<number, RecorderSession>();
  currentSession: RecorderSession | null = null;
  stoppedSeen = false;
  inputStored = false;
  startTimer: unknown = null;
  private level: LevelReading | null = null;
  private readonly levelListeners = new Set<(reading: LevelReading) => void>();

  // effects
  private effectQueue: Promise<void> = Promise.resolve();
  readonly pendingCancellations = new Set<Promise<void>>();
  readonly cancelledStarts = new Set<number>();
  readonly collectors = new Map<number, effects.Collector>();
  readonly results = new Map<number, effects.ProcessingResult>();
  readonly progress = new Map<number, effects.ProgressEntry>();

  // voiceprints
  voiceprintBackfill: VoiceprintBackfillStatus = { running: false, remaining: 0, meetingId: null };
  readonly voiceprintJobs = new Map<number, VoiceprintJob>();
  private readonly voiceprintComputations = new Map<number, Promise<VoiceprintOutcome>>();

  readonly debug: DebugCapture;
  readonly watch: MicWatch;
  readonly upkeep: LibraryUpkeep;

  private readonly subscribers = new Set<(snapshot: RecordingSnapshot) => void>();
  private readonly settingsLoaded = deferred<void>();
  private readonly startDone = deferred<boolean>();
  private discardTimer: unknown = null;
  private trayTicker: { timer: unknown; stopped: boolean } | null = null;
  private backgroundRun: Promise<void> | null = null;
  private installRelease: (() => void) | null = null;

  constructor(readonly env: RecordingEnvironment) {
    this.debug = new DebugCapture(this);
    this.watch = new MicWatch(this);
    this.upkeep = new LibraryUpkeep(this);
  }

  // --- small shared helpers ---

  nowIso(): string {
    return new Date(this.env.now()).toISOString();
  }

  requireSettings(): Settings {
    return this.settings ?? defaultSettings;
  }

  settingsReady(): Promise<void> {
    return this.settingsLoaded.promise;
  }

  /** True when `promise` settled within `ms`. */
  waitFor(promise: Promise<unknown>, ms: number): Promise<boolean> {
    return new Promise<boolean>((resolve) => {
      const timer = this.env.setTimer(() => resolve(false), ms);
      promise.then(
        () => {
          this.env.clearTimer(timer);
          resolve(true);
        },
        () => {
          this.env.clearTimer(timer);
          resolve(true);
        },
      );
    });
  }

  async meetingPath(meetingId: number): Promise<string | undefined> {
    const row = await this.env.store.meetingFolder(meetingId);
    return row === undefined ? undefined : this.env.files.meetingDirectory(row.folder, row.root_directory);
  }

  clearStartTimeout(): void {
    if (this.startTimer !== null) this.env.clearTimer(this.startTimer);
    this.startTimer = null;
  }

  isIdle(): boolean {
    return !this.shuttingDown && this.state.phase === "idle" && this.state.processing.length === 0 && this.state.queue.length === 0;
  }

  // --- levels ---

  publishLevel(reading: LevelReading): void {
    this.level = reading;
    for (const listener of [...this.levelListeners]) listener(reading);
  }

  forgetLevel(): void {
    this.level = null;
  }

  /** Called at once with the latest reading when there is one. */
  subscribeLevels(listener: (reading: LevelReading) => void): () => void {
    this.levelListeners.add(listener);
    if (this.level !== null) listener(this.level);
    return () => void this.levelListeners.delete(listener);
  }

  // --- snapshot ---

  snapshot(): RecordingSnapshot {
    const session = this.currentSession;
    const now = this.env.now();
    const route = session?.outputDevice ? classifyOutputRoute(session.outputDevice, this.requireSettings().outputRouteAnswers) : null;
    const snapshot: RecordingSnapshot = {
      tray: trayStateOf(this.state),
      phase: this.state.phase,
      meetingsVersion: this.meetingsVersion,
      elapsedS: elapsedSeconds(session, now),
      processing: [...this.state.processing],
      queued: [...this.state.queue],
      progress: Object.fromEntries([...this.progress.entries()].map(([id, entry]) => [id, { ...entry }])),
      outputRoute: route,
      outputRouteNotice: outputRouteNoticeFor(route),
      micSkipped: session ? session.micSkipped.map((skip) => ({ ...skip })) : [],
      trackHealth: session && this.state.phase === "recording" ? { ...session.trackHealth } : healthyTracks(),
      discardNotice: this.discardNotice ? { ...this.discardNotice } : null,
      voiceprintBackfill: { ...this.voiceprintBackfill },
      voiceprintJobs: this.voiceprintJobs.size,
      updateInstalling: this.updateInstalling,
    };
    if (this.state.meetingId !== undefined) snapshot.meetingId = this.state.meetingId;
    if (session) snapshot.title = session.title;
    const grace = this.watch.graceRemainingS();
    if (grace !== undefined) snapshot.graceRemainingS = grace;
    if (session?.input) snapshot.input = { ...session.input };
    if (this.state.phase === "starting" && session?.micAttaching?.visible) snapshot.micAttaching = session.micAttaching.name;
    if (this.discardedMeetingId !== undefined) snapshot.discardedMeetingId = this.discardedMeetingId;
    return snapshot;
  }

  broadcast(): void {
    if (this.subscribers.size === 0) return;
    const snapshot = this.snapshot();
    for (const listener of [...this.subscribers]) {
      try {
        listener(snapshot);
      } catch (error) {
        console.error("Recording snapshot listener failed:", error);
      }
    }
  }

  subscribe(listener: (snapshot: RecordingSnapshot) => void): () => void {
    this.subscribers.add(listener);
    listener(this.snapshot());
    return () => void this.subscribers.delete(listener);
  }

  // --- dispatch and the effect queue ---

  dispatch(action: Action): void {
    if (this.updateInstalling) {
      if (action.type === "user_start") {
        this.env.onError(UPDATE_INSTALLING);
        return;
      }
      if (heldByUpdate.has(action.type)) return;
    }
    const before = this.state;
    const { state, effects: list } = reduceRecordingState(before, action, this.requireSettings());
    this.state = state;
    if (state.phase === "starting" && before.phase !== "starting") this.clearDiscardNotice();
    if (state.phase === "idle") {
      const notice = list.find((e) => e.type === "discard" && e.reason === "too_short" && e.manual);
      if (notice?.type === "discard") this.showDiscardNotice(notice.minDurationS);
    }
    if (
      before.phase === "idle" &&
      (state.phase !== "idle" || state.processing.length > before.processing.length || state.queue.length > before.queue.length)
    ) {
      this.cancelVoiceprintJobs("Cancelled: a recording started");
    }
    this.broadcast();
    const batch = list.filter((e) => e.type !== "cancel_start");
    if (batch.length > 0) this.queueBatch(batch);
    for (const effect of list) {
      if (effect.type !== "cancel_start") continue;
      const running = effects.cancelStart(this, effect.meetingId).catch((error) => this.env.onError(errorText(error)));
      this.pendingCancellations.add(running);
      void running.finally(() => this.pendingCancellations.delete(running));
    }
    const becameIdle =
      state.phase === "idle" &&
      (before.phase !== "idle" || (before.processing.length > 0 && state.processing.length === 0 && state.queue.length === 0));
    if (becameIdle && !this.shuttingDown) void this.runBackgroundDuties();
  }

  private queueBatch(batch: Effect[]): void {
    const run = async () => {
      for (const effect of batch) {
        try {
          if ((await this.runEffect(effect, batch)) === "abort") break;
        } catch (error) {
          this.env.onError(errorText(error));
        }
      }
      this.broadcast();
    };
    this.effectQueue = this.effectQueue.then(run, run);
  }

  /** Resolves once every queued batch, including those queued meanwhile, has run. */
  async drainEffects(): Promise<void> {
    let tail: Promise<void>;
    do {
      tail = this.effectQueue;
      await tail;
    } while (tail !== this.effectQueue);
  }

  async runEffect(effect: Effect, batch: readonly Effect[] = [effect]): Promise<"abort" | undefined> {
    switch (effect.type) {
      case "remember_seen":
        await this.watch.rememberSeen(effect);
        return;
      case "exclude_app":
        await this.watch.excludeApp();
        return;
      case "schedule_auto_start_retry":
        this.watch.scheduleRetry(effect);
        return;
      case "start_grace":
        this.watch.startGrace(effect);
        return;
      case "cancel_grace":
        this.watch.cancelGrace();
        return;
      case "create_meeting":
        await effects.createMeeting(this, effect);
        return;
      case "spawn_recorder":
        return spawnRecorder(this, effect.meetingId, effect.outDir);
      case "send_recorder":
        sendRecorder(this, effect.line);
        return;
      case "show_prompt":
        effects.showPrompt(this, effect);
        return;
      case "close_prompt":
        await this.env.ui.closePrompt();
        return;
      case "cancel_start":
        await effects.cancelStart(this, effect.meetingId);
        return;
      case "set_title":
        await effects.setTitle(this, effect);
        return;
      case "set_status":
        await effects.setStatus(this, effect);
        return;
      case "finish_recording":
        await effects.finishRecording(this, effect, batch);
        return;
      case "discard":
        await effects.discardMeeting(this, effect.meetingId, { cancelled: false });
        return;
      case "spawn_processor":
        await effects.spawnProcessor(this, effect);
        return;
      case "store_processed":
        return effects.storeProcessed(this, effect.meetingId);
      case "write_export":
        await effects.writeExportEffect(this, effect.meetingId);
        return;
      case "tray":
        await this.updateTray(effect.state);
        return;
    }
  }

  // --- discard notice ---

  private showDiscardNotice(minDurationS: number): void {
    this.clearDiscardNotice();
    const notice = { minDurationS, until: new Date(this.env.now() + DISCARD_NOTICE_MS).toISOString() };
    this.discardNotice = notice;
    this.discardTimer = this.env.setTimer(() => {
      if (this.discardNotice !== notice) return;
      this.discardNotice = null;
      this.discardTimer = null;
      this.broadcast();
    }, DISCARD_NOTICE_MS);
  }

  private clearDiscardNotice(): void {
    if (this.discardTimer !== null) this.env.clearTimer(this.discardTimer);
    this.discardTimer = null;
    this.discardNotice = null;
  }

  // --- tray ---

  private trayUpdate(state: TrayState) {
    const session = this.currentSession;
    const warnings =
      this.state.phase === "recording" && session !== null ? trackWarnings(session.trackHealth, this.env.isMicMuted()) : [];
    const grace = this.watch.graceRemainingS();
    return {
      state,
      ...(session ? { title: session.title } : {}),
      elapsedS: elapsedSeconds(session, this.env.now()),
      ...(grace !== undefined ? { graceRemainingS: grace } : {}),
      trackWarnings: warnings,
    };
  }

  private async updateTray(state: TrayState): Promise<void> {
    await this.env.ui.updateTray(this.trayUpdate(state));
    if (state === "idle") {
      this.stopTrayTicker();
    } else if (this.trayTicker === null) {
      const ticker = { timer: null as unknown, stopped: false };
      this.trayTicker = ticker;
      this.scheduleTrayTick(ticker);
    }
  }

  private scheduleTrayTick(ticker: { timer: unknown; stopped: boolean }): void {
    ticker.timer = this.env.setTimer(async () => {
      const tray = trayStateOf(this.state);
      if (ticker.stopped || tray === "idle") {
        if (this.trayTicker === ticker) this.trayTicker = null;
        return;
      }
      try {
        await this.env.ui.updateTray(this.trayUpdate(tray));
      } catch (error) {
        console.error("Tray update failed:", error);
      }
      this.broadcast();
      if (!ticker.stopped && trayStateOf(this.state) !== "idle") this.scheduleTrayTick(ticker);
      else if (this.trayTicker === ticker) this.trayTicker = null;
    }, TRAY_TICK_MS);
  }

  private stopTrayTicker(): void {
    if (this.trayTicker === null) return;
    this.trayTicker.stopped = true;
    this.env.clearTimer(this.trayTicker.timer);
    this.trayTicker = null;
  }

  // --- start-up and shutdown ---

  async start(): Promise<void> {
    try {
      try {
        this.settings = await this.env.store.loadSettings();
      } catch (error) {
        this.settingsLoaded.reject(error);
        throw error;
      }
      this.settingsLoaded.resolve();
      const settled = await this.upkeep.settleLeftoverScratch();
      await this.upkeep.recoverInterruptedMeetings(settled);
      await this.drainEffects();
      await this.upkeep.purgeDiscardedAudio();
      await this.upkeep.reconcileIncompleteMeetings(null);
      await this.env.ui.updateTray({ state: trayStateOf(this.state), elapsedS: 0, trackWarnings: [] });
      this.broadcast();
      void this.upkeep.runStartupDuties();
      await this.watch.run();
      this.startDone.resolve(true);
    } catch (error) {
      this.startDone.resolve(false);
      throw toError(error);
    }
    void this.upkeep.runVoiceprintBackfill().catch((error) => this.env.onError(errorText(error)));
  }

  /** True once `start` succeeded; false when it failed (the user's operations then do nothing). */
  started(): Promise<boolean> {
    return this.startDone.promise;
  }

  async shutdown(): Promise<void> {
    this.shuttingDown = true;
    this.clearDiscardNotice();
    this.cancelVoiceprintJobs("Cancelled: Tolvek is shutting down");
    this.watch.clearTimers();
    this.clearStartTimeout();
    this.stopTrayTicker();
    await Promise.allSettled([...this.pendingCancellations]);
    await this.drainEffects();
    await this.backgroundRun?.catch(() => undefined);
    await this.upkeep.settled();
    await this.env.sidecar.shutdown();
    this.debug.dropAll();
  }

  /** The duties that follow the end of recording or processing, one run at a time. */
  runBackgroundDuties(): Promise<void> {
    if (this.backgroundRun !== null) return this.backgroundRun;
    const run = (async () => {
      await this.drainEffects();
      await this.upkeep.deleteExpiredDiscards();
      await this.upkeep.applyAudioRetention();
      await this.upkeep.runVoiceprintBackfill();
    })()
      .catch((error) => this.env.onError(errorText(error)))
      .finally(() => {
        if (this.backgroundRun === run) this.backgroundRun = null;
      });
    this.backgroundRun = run;
    return run;
  }

  // --- settings ---

  async reloadSettings(): Promise<void> {
    await this.settingsReady();
    const writes = this.settingsWriteCount;
    const loaded = await this.env.store.loadSettings();
    const inMemory = this.requireSettings();
    this.settings = {
      ...loaded,
      seenBundleIds: { ...loaded.seenBundleIds, ...inMemory.seenBundleIds },
      outputRouteAnswers: this.settingsWriteCount !== writes ? inMemory.outputRouteAnswers : loaded.outputRouteAnswers,
    };
    this.broadcast();
  }

  // --- the user's operations ---

  private async whenStarted(run: () => void | Promise<void>): Promise<void> {
    if (await this.started()) await run();
  }

  userStart(): Promise<void> {
    return this.whenStarted(() => this.dispatch({ type: "user_start", at: this.nowIso() }));
  }

  userPause(): Promise<void> {
    return this.whenStarted(() => this.dispatch({ type: "user_pause" }));
  }

  userResume(): Promise<void> {
    return this.whenStarted(() => this.dispatch({ type: "user_resume" }));
  }

  userStop(): Promise<void> {
    return this.whenStarted(() => {
      this.debug.timeline("stop_decision");
      this.dispatch({ type: "user_stop" });
    });
  }

  titleChosen(title: string, meetingId?: number): Promise<void> {
    return this.whenStarted(() => this.dispatch({ type: "title_chosen", title, ...(meetingId !== undefined ? { meetingId } : {}) }));
  }

  neverRecord(bundleId: string, meetingId: number): Promise<void> {
    return this.whenStarted(() => {
      const settings = this.requireSettings();
      if (!settings.excludedBundleIds.includes(bundleId)) {
        this.settings = { ...settings, excludedBundleIds: [...settings.excludedBundleIds, bundleId] };
      }
      this.dispatch({ type: "never_record", bundleId, meetingId });
    });
  }

  userSwitchInput(uid: string): Promise<void> {
    return userSwitchInput(this, uid);
  }

  answerOutputRoute(uid: string, answer: string): Promise<void> {
    return answerOutputRoute(this, uid, answer);
  }

  resetOutputRouteAnswers(): Promise<void> {
    return resetOutputRouteAnswers(this);
  }

  async retryTranscription(meetingId: number, expectedSpeakers: number | null = null): Promise<void> {
    if (this.shuttingDown) throw new Error(SHUTTING_DOWN);
    if (!(await this.started())) return;
    const check = () => {
      if (this.updateInstalling) throw new Error(UPDATE_INSTALLING);
      if (this.state.phase !== "idle") throw new Error("Stop the current recording before retrying transcription.");
      if (this.state.processing.includes(meetingId)) throw new Error(ALREADY_PROCESSING);
    };
    check();
    const folder = await this.meetingPath(meetingId);
    if (folder === undefined) throw new Error(FOLDER_MISSING);
    if (!(await this.env.files.tracksDecode(folder))) throw new Error(AUDIO_MISSING);
    if (expectedSpeakers !== null && !(Number.isInteger(expectedSpeakers) && expectedSpeakers >= 1 && expectedSpeakers <= 12)) {
      throw new Error("Expected speakers must be a whole number from 1 to 12.");
    }
    await this.env.store.setExpectedSpeakers(meetingId, expectedSpeakers);
    check();
    if (this.requireSettings().debugCapture) this.debug.ensureRecord(meetingId);
    this.dispatch({ type: "retry_transcription", meetingId, expectedSpeakers });
  }

  async deleteMeeting(meetingId: number): Promise<void> {
    if (this.shuttingDown) throw new Error(SHUTTING_DOWN);
    if (this.state.phase !== "idle") throw new Error("Stop the current recording before deleting a meeting.");
    this.cancelVoiceprintJobs("Cancelled: meeting deleted", meetingId);
    const meeting = await this.env.store.meeting(meetingId);
    if (meeting === undefined) throw new Error("The meeting no longer exists.");
    if (
      meeting.status === "recording" ||
      meeting.status === "paused" ||
      (meeting.status === "processing" && this.state.running === meetingId)
    ) {
      throw new Error("This meeting cannot be deleted while it is active or processing.");
    }
    const folder = await this.env.files.meetingDirectory(meeting.folder, meeting.root_directory);
    await this.env.files.removeMeetingFolder(folder, await this.env.files.exportFile(meeting.folder, meeting.root_directory));
    await this.env.store.deleteMeetingRows(meetingId);
    if (this.state.queue.includes(meetingId)) {
      this.debug.drop(meetingId);
      this.progress.delete(meetingId);
      this.dispatch({ type: "delete_meeting", meetingId });
    }
  }

  // --- voiceprints ---

  cancelVoiceprintJobs(reason: string, meetingId?: number): void {
    for (const job of this.voiceprintJobs.values()) {
      if (meetingId !== undefined && job.meetingId !== meetingId) continue;
      job.cancelled = true;
      job.reason = reason;
      void job.handle?.kill().catch(() => undefined);
    }
  }

  computeVoiceprints(meetingId: number): Promise<VoiceprintOutcome> {
    const running = this.voiceprintComputations.get(meetingId);
    if (running !== undefined) return running;
    const computation = this.runVoiceprints(meetingId).finally(() => {
      if (this.voiceprintComputations.get(meetingId) === computation) this.voiceprintComputations.delete(meetingId);
    });
    this.voiceprintComputations.set(meetingId, computation);
    return computation;
  }

  private async runVoiceprints(meetingId: number): Promise<VoiceprintOutcome> {
    if (this.updateInstalling) throw new Error(UPDATE_INSTALLING);
    const job: VoiceprintJob = { meetingId, cancelled: false };
    this.voiceprintJobs.set(meetingId, job);
    this.broadcast();
    const cancelled = () => new Error(job.reason ?? "Cancelled: a recording started");
    try {
      const checkState = () => {
        if (this.state.phase !== "idle") throw new Error("Stop the current recording before computing voiceprints.");
        if (this.state.processing.includes(meetingId) || this.state.queue.includes(meetingId)) throw new Error(ALREADY_PROCESSING);
      };
      if (this.shuttingDown) throw new Error(SHUTTING_DOWN);
      if (this.updateInstalling) throw new Error(UPDATE_INSTALLING);
      checkState();
      const plan = await this.env.store.getVoiceprintBackfillPlan(meetingId);
      if (!plan.eligible) throw new Error("This meeting is not eligible for voiceprints.");
      checkState();
      const folder = await this.meetingPath(meetingId);
      if (folder === undefined) throw new Error(FOLDER_MISSING);
      if (!(await this.env.files.tracksDecode(folder))) throw new Error(AUDIO_MISSING);
      if (this.updateInstalling) throw new Error(UPDATE_INSTALLING);
      let batch;
      try {
        batch = await this.env.sidecar.embed(await this.env.files.trackPath(folder, "system"), plan.segments, undefined, undefined, (child) => {
          job.handle = child;
          if (job.cancelled) void child.kill().catch(() => undefined);
        });
      } catch (error) {
        throw job.cancelled ? cancelled() : error;
      }
      if (job.cancelled) throw cancelled();
      await this.env.store.storeVoiceprintBackfill(meetingId, batch.modelIdEmbedding, batch.embeddings);
      return {
        embeddedSegments: batch.embeddedSegments,
        skippedSegments: batch.skippedSegments,
        unembeddedSegments: batch.unembeddedSegments,
      };
    } finally {
      if (this.voiceprintJobs.get(meetingId) === job) this.voiceprintJobs.delete(meetingId);
      this.broadcast();
    }
  }

  // --- updates ---

  tryAcquireUpdateInstall(): (() => void) | undefined {
    if (
      this.shuttingDown ||
      this.updateInstalling ||
      this.state.phase !== "idle" ||
      this.state.processing.length > 0 ||
      this.state.queue.length > 0 ||
      this.voiceprintJobs.size > 0 ||
      this.pendingCancellations.size > 0 ||
      this.upkeep.holdsUpdates() ||
      this.env.store.isMeetingOperationRunning()
    ) {
      return undefined;
    }
    this.updateInstalling = true;
    this.broadcast();
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      this.updateInstalling = false;
      if (this.installRelease === release) this.installRelease = null;
      this.broadcast();
    };
    this.installRelease = release;
    return release;
  }
}
