// The living recording controller of the main window. One meeting's path through it:
// an action (the user, the `watch` child, a recorder event) is planned by `planDispatch`
// (the pure reducer and what follows from it), the windows are sent a new snapshot, and
// the planned effects run in order on one queue (`runEffect` routes each one: meeting rows,
// the `record` child, the prompt, processing, the tray). Their outcomes come back as actions.
// This class holds the state in memory, that queue, start-up and shutdown, and the user's
// operations; each concern it drives lives in a module of its own beside it.
import { errorText, toError } from "../shared/errors";
import { defaultSettings, type Settings } from "../settings/Settings";
import { DebugCapture } from "./DebugCapture";
import { DiscardNoticeTimer } from "./DiscardNotice";
import { planDispatch, whileUpdateInstalls } from "./DispatchPlan";
import { runEffect } from "./EffectRouting";
import { answerOutputRoute, resetOutputRouteAnswers, userSwitchInput } from "./InputChoices";
import { deleteMeeting, retryTranscription } from "./MeetingOperations";
import { MicWatch } from "./MicWatch";
import { classifyOutputRoute, healthyTracks, outputRouteNoticeFor } from "./OutputRoute";
import type { Collector, ProcessingResult, ProgressEntry } from "./ProcessingProgress";
import { elapsedSeconds, type RecorderSession } from "./RecorderSession";
import { cancelStart } from "./RecordingEffects";
import type { RecordingEnvironment } from "./RecordingEnvironment";
import type { LevelReading, RecordingSnapshot, VoiceprintBackfillStatus } from "./RecordingSnapshot";
import { initialRecordingState, trayStateOf, type Action, type Effect, type RecordingState } from "./RecordingState";
import { UPDATE_INSTALLING } from "./RefusalTexts";
import type { RuntimeShape } from "./RuntimeShape";
import { TrayTicker } from "./TrayTicker";
import { VoiceprintJobs, type VoiceprintOutcome } from "./VoiceprintJobs";
import { LibraryUpkeep } from "../upkeep/LibraryUpkeep";

// The windows read these types from the runtime they come from.
export type { DiscardNotice, LevelReading, RecordingSnapshot, VoiceprintBackfillStatus } from "./RecordingSnapshot";
export type { VoiceprintOutcome } from "./VoiceprintJobs";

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

export class RecordingRuntime implements RuntimeShape {
  state: RecordingState = initialRecordingState();
  settings: Settings | null = null;
  settingsWriteCount = 0;
  shuttingDown = false;
  updateInstalling = false;
  meetingsVersion = 0;
  discardedMeetingId: number | undefined;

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
  readonly collectors = new Map<number, Collector>();
  readonly results = new Map<number, ProcessingResult>();
  readonly progress = new Map<number, ProgressEntry>();

  // voiceprints
  voiceprintBackfill: VoiceprintBackfillStatus = { running: false, remaining: 0, meetingId: null };
  readonly voiceprints: VoiceprintJobs;

  readonly debug: DebugCapture;
  readonly watch: MicWatch;
  readonly upkeep: LibraryUpkeep;
  readonly tray: TrayTicker;
  readonly discardNotice: DiscardNoticeTimer;

  private readonly subscribers = new Set<(snapshot: RecordingSnapshot) => void>();
  private readonly settingsLoaded = deferred<void>();
  private readonly startDone = deferred<boolean>();
  private backgroundRun: Promise<void> | null = null;
  private installRelease: (() => void) | null = null;

  constructor(readonly env: RecordingEnvironment) {
    this.debug = new DebugCapture(this);
    this.watch = new MicWatch(this);
    this.upkeep = new LibraryUpkeep(this);
    this.voiceprints = new VoiceprintJobs(this);
    this.tray = new TrayTicker(this);
    this.discardNotice = new DiscardNoticeTimer(env, () => this.broadcast());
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

  /** A copy: listeners may keep or change it without touching the runtime. */
  snapshot(): RecordingSnapshot {
    const session = this.currentSession;
    const now = this.env.now();
    const route = session?.outputDevice ? classifyOutputRoute(session.outputDevice, this.requireSettings().outputRouteAnswers) : null;
    const discardNotice = this.discardNotice.current();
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
      discardNotice: discardNotice ? { ...discardNotice } : null,
      voiceprintBackfill: { ...this.voiceprintBackfill },
      voiceprintJobs: this.voiceprints.count(),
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
      const held = whileUpdateInstalls(action);
      if (held === "refuse") this.env.onError(UPDATE_INSTALLING);
      if (held !== "run") return;
    }
    // 1. Plan: the new state and everything that follows from it.
    const plan = planDispatch(this.state, action, this.requireSettings());
    this.state = plan.state;
    // 2. What changes at once, before any effect runs, and the windows see it.
    if (plan.discardNotice === "clear") this.discardNotice.clear();
    else if (plan.discardNotice !== "keep") this.discardNotice.show(plan.discardNotice.minDurationS);
    if (plan.cancelVoiceprints) this.cancelVoiceprintJobs("Cancelled: a recording started");
    this.broadcast();
    // 3. The effects: in order on the queue; a called-off start at once beside it.
    if (plan.batch.length > 0) this.queueBatch(plan.batch);
    for (const meetingId of plan.cancelStarts) {
      const running = cancelStart(this, meetingId).catch((error) => this.env.onError(errorText(error)));
      this.pendingCancellations.add(running);
      void running.finally(() => this.pendingCancellations.delete(running));
    }
    // 4. Nothing left under way: the idle duties.
    if (plan.becameIdle && !this.shuttingDown) void this.runBackgroundDuties();
  }

  private queueBatch(batch: Effect[]): void {
    const run = async () => {
      for (const effect of batch) {
        try {
          if ((await runEffect(this, effect, batch)) === "abort") break;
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
      // What a crash left behind: scratch audio, meetings cut off mid-recording or mid-processing.
      const settled = await this.upkeep.settleLeftoverScratch();
      await this.upkeep.recoverInterruptedMeetings(settled);
      await this.drainEffects();
      await this.upkeep.purgeDiscardedAudio();
      await this.upkeep.reconcileIncompleteMeetings(null);
      await this.env.ui.updateTray({ state: trayStateOf(this.state), elapsedS: 0, trackWarnings: [] });
      this.broadcast();
      void this.upkeep.runStartupDuties();
      // From here the `watch` child may start recordings.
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
    this.discardNotice.clear();
    this.cancelVoiceprintJobs("Cancelled: Tolvek is shutting down");
    this.watch.clearTimers();
    this.clearStartTimeout();
    this.tray.stop();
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

  retryTranscription(meetingId: number, expectedSpeakers: number | null = null): Promise<void> {
    return retryTranscription(this, meetingId, expectedSpeakers);
  }

  deleteMeeting(meetingId: number): Promise<void> {
    return deleteMeeting(this, meetingId);
  }

  // --- voiceprints ---

  cancelVoiceprintJobs(reason: string, meetingId?: number): void {
    this.voiceprints.cancel(reason, meetingId);
  }

  computeVoiceprints(meetingId: number): Promise<VoiceprintOutcome> {
    return this.voiceprints.compute(meetingId);
  }

  // --- updates ---

  /** The lock an update install holds: only an idle runtime with nothing pending grants it. */
  tryAcquireUpdateInstall(): (() => void) | undefined {
    if (
      this.shuttingDown ||
      this.updateInstalling ||
      this.state.phase !== "idle" ||
      this.state.processing.length > 0 ||
      this.state.queue.length > 0 ||
      this.voiceprints.count() > 0 ||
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
