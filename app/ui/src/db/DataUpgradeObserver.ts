// Watches the main window's start-up. Only when an existing library is upgraded and the
// migration still runs half a second after start does it show the "Updating Tolvek"
// window; a start-up that fails before the first window is shown becomes a failure
// screen (or a native dialog), recorded in startup.log.
import { emitTo, listen, type Unlisten } from "../host/events";
import { getCurrentWindow, windowByLabel } from "../host/window";
import { messageDialog } from "../host/dialog";
import { exitApplication } from "../host/process";
import { errorText, toError } from "../shared/errors";
import type { StartupObserver } from "./LibraryDatabase";
import { LibraryDamagedError } from "./LibraryCheck";
import { MigrationRefusalError, NewerLibraryError, type SchemaStatus } from "./Migrations";
import { damagedExplanation, failureHeading, upgradeHelpText, type Failure, type UpgradeState } from "./UpgradeState";
import { createUpgradeWindow, type UpgradeRequest, type UpgradeWindowHandle } from "./UpgradeWindow";

const OPEN_DELAY_MS = 500;
const MIN_SHOWN_MS = 600;

export interface ObserverOptions {
  createWindow?: (request: UpgradeRequest, signal: AbortSignal) => Promise<UpgradeWindowHandle>;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  appendFailure?: (message: string, retryable: boolean) => Promise<void>;
  showFailureDialog?: (error: Error) => Promise<void>;
  /** Hides the window that start-up showed (the main window or onboarding). */
  hideDestination?: () => Promise<void>;
}

const log = (text: string, error?: unknown) => console.error(`[upgrade] ${text}`, error);

/** What the failure window shows for an error. */
function failedState(error: Error): Failure {
  const damaged = error instanceof LibraryDamagedError;
  const retryable = !(error instanceof MigrationRefusalError || damaged);
  const reason = damaged ? "damaged-library" : error instanceof NewerLibraryError ? "newer-library" : undefined;
  return { kind: "failed", error: error.message, retryable, ...(reason !== undefined ? { reason } : {}) };
}

/** Where no window can show the failure: its heading as the title, its text and help line below. */
async function nativeFailureDialog(error: Error): Promise<void> {
  const main = getCurrentWindow();
  await main.show().catch((e) => log("main could not be shown for the failure dialog", e));
  await main.setFocus().catch((e) => log("main could not be focused for the failure dialog", e));
  try {
    const state = failedState(error);
    const text = state.reason !== undefined ? damagedExplanation(state.error) : state.error;
    await messageDialog(`${text}\n\n${upgradeHelpText(state.retryable, state.reason)}`, {
      title: failureHeading(state),
      kind: "error",
      okLabel: "Quit",
    });
  } catch (e) {
    log("native failure dialog could not open", e);
    return;
  }
  await exitApplication(0);
}

async function hideStartWindows(): Promise<void> {
  await Promise.all(["main", "onboarding"].map((label) => windowByLabel(label).hide().catch(() => undefined)));
}

async function appendToStartupLog(message: string, retryable: boolean): Promise<void> {
  const { appendStartupFailure } = await import("./StartupLog");
  await appendStartupFailure(message, retryable);
}

export class DataUpgradeObserver implements StartupObserver {
  private started = false;
  private delayElapsed = false;
  private migrating = false;
  private upgrading = false;
  private windowShown = false;
  private destination = false;
  private failure: Error | null = null;
  private state: UpgradeState = { kind: "working", step: "database" };
  private progress: UpgradeState | null = null;
  private requestId = "";
  private handle: UpgradeWindowHandle | null = null;
  private creation: Promise<UpgradeWindowHandle | null> | null = null;
  private cancel: AbortController | null = null;
  private shownAt = 0;
  private subscription: Promise<Unlisten | null> | null = null;
  private delayTimer: unknown = null;
  private failing: Promise<void> | null = null;
  private readonly options: Required<ObserverOptions>;

  constructor(options: ObserverOptions = {}) {
    this.options = {
      createWindow: options.createWindow ?? ((request, signal) => createUpgradeWindow(request, signal)),
      now: options.now ?? (() => Date.now()),
      setTimer: options.setTimer ?? ((run, ms) => setTimeout(run, ms)),
      clearTimer: options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>)),
      appendFailure: options.appendFailure ?? appendToStartupLog,
      showFailureDialog: options.showFailureDialog ?? nativeFailureDialog,
      hideDestination: options.hideDestination ?? hideStartWindows,
    };
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.delayTimer = this.options.setTimer(() => {
      this.delayTimer = null;
      this.delayElapsed = true;
      this.maybeOpen();
    }, OPEN_DELAY_MS);
    this.answerStateRequests();
  }

  /** The upgrade window's page asks for the state it shows. */
  private answerStateRequests(): void {
    this.subscription = listen<{ requestId?: unknown }>("tolvek:upgrade-request", (event) => {
      const requestId = event.payload?.requestId;
      if (typeof requestId !== "string" || this.destination) return;
      emitTo("upgrade", "tolvek:upgrade-state", { requestId, state: this.state }).catch((e) =>
        log("requested state could not be sent", e),
      );
    }).catch((e) => {
      log("state requests could not be answered", e);
      return null;
    });
  }

  migrationStarted(status: SchemaStatus): void {
    this.state = { kind: "working", step: "database" };
    this.upgrading = status.pendingCount > 0 && status.currentVersion > 0;
    this.migrating = true;
    this.maybeOpen();
  }

  migrationFinished(): void {
    this.migrating = false;
    this.cancelDelay();
    if (this.progress !== null && this.failure === null) {
      this.state = this.progress;
      void this.publish();
    }
    if (!this.windowShown) {
      this.upgrading = false;
      this.cancel?.abort();
    }
  }

  report(state: UpgradeState): void {
    if (this.failure !== null || this.destination) return;
    this.progress = state;
    if (!this.migrating) {
      this.state = state;
      void this.publish();
    }
  }

  fail(error: Error): Promise<void> {
    if (this.failing !== null) return this.failing;
    this.failure = error;
    this.migrating = false;
    this.cancelDelay();
    const state = failedState(error);
    this.state = state;
    this.failing = (async () => {
      await this.options.appendFailure(error.message, state.retryable).catch((e) => log("startup.log could not be written", e));
      if (this.handle !== null) {
        try {
          await this.handle.resizeForFailure();
          await this.publish(true);
        } catch (e) {
          log("shown window could not switch to Failed", e);
          await this.dropWindow("shown window could not be destroyed");
          await this.options.showFailureDialog(error);
        }
        return;
      }
      const created = this.creation === null ? null : await this.creation;
      if (created === null && !this.destination) await this.openWindow(true);
    })();
    return this.failing;
  }

  /**
   * Waits, while the working window is up, for the work after the migration (given as a
   * function, it is asked for only then) and for the window's least showing time.
   */
  async beforeDestination(postMigration: Promise<unknown> | (() => Promise<unknown>)): Promise<void> {
    if (this.failure !== null) throw this.failure;
    if (this.creation !== null) {
      await this.creation;
      if (this.failure !== null) throw this.failure;
    }
    if (!this.windowShown) return;
    await (typeof postMigration === "function" ? postMigration() : postMigration).catch(() => undefined);
    if (this.failure !== null) throw this.failure;
    const remaining = this.shownAt + MIN_SHOWN_MS - this.options.now();
    if (remaining > 0) await new Promise<void>((resolve) => this.options.setTimer(resolve, remaining));
    if (this.failure !== null) throw this.failure;
  }

  destinationShown(): void {
    // A failure recorded while the window was being shown (the library found damaged behind
    // the first reads) takes the screen: the window goes again and the failure window stays.
    if (this.failure !== null) {
      void this.options.hideDestination().catch((e) => log("the shown window could not be hidden", e));
      return;
    }
    this.destination = true;
    if (this.handle !== null) void this.dropWindow("working window could not be destroyed");
    this.windowShown = false;
    this.cancelDelay();
    void this.subscription?.then((stop) => stop?.()).catch(() => undefined);
    this.subscription = null;
  }

  startupSettled(): boolean {
    return this.destination;
  }

  /**
   * The library was found damaged after this page began to read it (the list may be on the
   * screen already): the main window goes, and the failure shows as it does at start.
   */
  async damagedLater(error: Error): Promise<void> {
    if (this.failure !== null) return;
    const shown = this.destination;
    this.destination = false;
    if (shown) await this.options.hideDestination().catch((e) => log("the shown window could not be hidden", e));
    if (this.subscription === null) this.answerStateRequests();
    await this.fail(error);
  }

  async startupRejected(error: unknown): Promise<void> {
    if (this.creation !== null) await this.creation;
    if (this.windowShown && !this.destination && this.failure === null) await this.fail(toError(error));
  }

  private cancelDelay(): void {
    if (this.delayTimer !== null) this.options.clearTimer(this.delayTimer);
    this.delayTimer = null;
  }

  private async publish(strict = false): Promise<void> {
    if (this.handle === null) return;
    try {
      await this.handle.publish({ requestId: this.requestId, state: this.state });
    } catch (e) {
      if (strict) throw e;
      log("state could not be published", e);
    }
  }

  private async dropWindow(message: string): Promise<void> {
    const handle = this.handle;
    this.handle = null;
    await handle?.destroy().catch((e) => log(message, e));
  }

  private maybeOpen(): void {
    if (
      this.started &&
      this.delayElapsed &&
      this.migrating &&
      this.upgrading &&
      this.failure === null &&
      !this.destination &&
      this.creation === null &&
      this.handle === null &&
      !this.windowShown
    ) {
      void this.openWindow(false);
    }
  }

  private openWindow(forFailure: boolean): Promise<UpgradeWindowHandle | null> {
    const creation = this.createAndShow(forFailure);
    this.creation = creation;
    void creation.finally(() => {
      if (this.creation === creation) this.creation = null;
    });
    return creation;
  }

  private async createAndShow(forFailure: boolean): Promise<UpgradeWindowHandle | null> {
    this.requestId = crypto.randomUUID();
    const snapshot = this.state;
    const cancel = new AbortController();
    this.cancel = cancel;
    let handle: UpgradeWindowHandle | null = null;
    // Asked only while no failure is recorded: a failure is always shown.
    const unwanted = () => cancel.signal.aborted || !this.migrating || !this.upgrading || this.destination;
    try {
      if (this.subscription !== null) await this.subscription;
      const creating = this.options.createWindow({ requestId: this.requestId, state: snapshot }, cancel.signal);
      const cancelled = new Promise<"cancelled">((resolve) => {
        if (cancel.signal.aborted) resolve("cancelled");
        else cancel.signal.addEventListener("abort", () => resolve("cancelled"));
      });
      const first = await Promise.race([creating, cancelled]);
      if (first === "cancelled") {
        creating.then(
          (late) => late.destroy().catch((e) => log("cancelled window could not be destroyed", e)),
          () => undefined,
        );
        return null;
      }
      handle = first;
      this.handle = handle;
      const showFailure = async () => {
        await handle!.resizeForFailure();
        await this.publish(true);
        await handle!.show();
        this.markShown();
        return handle;
      };
      if (this.failure !== null) return await showFailure();
      if (unwanted()) {
        await this.dropWindow("working window could not be destroyed");
        return null;
      }
      if (this.state !== snapshot) await this.publish(true);
      if (this.failure !== null) return await showFailure();
      if (unwanted()) {
        await this.dropWindow("working window could not be destroyed");
        return null;
      }
      await handle.show();
      if (this.failure !== null) {
        await this.publish(true);
      } else if (!this.migrating || this.destination) {
        await this.dropWindow("working window could not be destroyed");
        return null;
      }
      this.markShown();
      return handle;
    } catch (error) {
      const failing = forFailure || this.failure !== null;
      log(failing ? "failed window could not be shown" : "working window could not be shown", error);
      if (this.handle !== null) await this.dropWindow("window could not be destroyed");
      // A working window that could not take a failure over (it did not paint in the time a
      // working window gets) gives way to a window opened for the failure.
      if (!forFailure && this.failure !== null && !this.destination) return this.createAndShow(true);
      if (failing) {
        await this.options.showFailureDialog(this.failure ?? toError(error));
      } else {
        await this.options
          .appendFailure(`The working upgrade window could not be shown: ${errorText(error)}`, true)
          .catch((e) => log("startup.log could not be written", e));
      }
      return null;
    } finally {
      if (this.cancel === cancel) this.cancel = null;
    }
  }

  private markShown(): void {
    this.windowShown = true;
    this.shownAt = this.options.now();
  }
}

