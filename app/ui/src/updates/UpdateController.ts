// Keeps the application current: asks the shell's updater for a newer signed release, and
// downloads, installs and restarts only while nothing is being recorded or processed.
import { getDatabase } from "../db/LibraryDatabase";
import { errorText } from "../shared/errors";
import { openUrl } from "../host/opener";
import { restartApplication } from "../host/process";
import { checkForUpdate, closeUpdate, downloadUpdate, installUpdate, type DownloadEvent } from "../host/updater";
import { BUILD_HAS_UPDATE_KEY } from "./UpdateServer";

export { BUILD_HAS_UPDATE_KEY } from "./UpdateServer";

/** Opens an update's "read more" page in the browser. */
export const openUpdateLink = (url: string): Promise<void> => openUrl(url);

export const UPDATE_INSTALLING = "An update is being installed.";

export type UpdateState =
  | { status: "idle" }
  | { status: "unavailable" }
  | { status: "checking" }
  | { status: "current" }
  | { status: "available"; version: string; notes: string; blocked: boolean }
  | { status: "downloading"; version: string; downloaded: number; total?: number }
  | { status: "installing"; version: string }
  | { status: "restart-required"; version: string; error: string }
  | { status: "error"; message: string };

/** A release the updater found, until it is closed. */
export interface UpdateHandle {
  version: string;
  notes: string;
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

/** What the controller reads of the recording runtime. */
export interface UpdateRuntime {
  snapshot(): { phase: string; processing: readonly unknown[]; queued: readonly unknown[]; voiceprintJobs: number; updateInstalling: boolean };
  tryAcquireUpdateInstall(): (() => void) | undefined;
}

export interface UpdateEnvironment {
  /** False: the build carries no key to check its updates' signatures with, so nothing is checked. */
  setUp?: boolean;
  check(): Promise<UpdateHandle | null>;
  restart(): Promise<void>;
  runtime(): UpdateRuntime | null;
  /** No meeting is recording, paused or processing. */
  meetingsFinal(): Promise<boolean>;
}

// The window's recording runtime, told by the page that starts it: the runtime's code is
// loaded after the window's first paint, and until it runs there is none to ask.
let runtimeSource: () => UpdateRuntime | null = () => null;

/** Where the application's updates find the recording runtime of this window. */
export function setUpdateRuntimeSource(source: () => UpdateRuntime | null): void {
  runtimeSource = source;
}

export async function meetingsFinal(): Promise<boolean> {
  const rows = await (await getDatabase()).select(
    "SELECT 1 FROM meetings WHERE status IN ('recording', 'paused', 'processing') LIMIT 1",
  );
  return rows.length === 0;
}

export const applicationUpdateEnvironment = (): UpdateEnvironment => ({
  setUp: BUILD_HAS_UPDATE_KEY,
  async check() {
    const found = await checkForUpdate();
    if (found === null) return null;
    return {
      version: found.version,
      notes: found.body ?? "",
      download: (onEvent) => downloadUpdate(found.rid, onEvent),
      install: () => installUpdate(found.rid),
      close: () => closeUpdate(found.rid),
    };
  },
  restart: restartApplication,
  runtime: () => runtimeSource(),
  meetingsFinal,
});

const messageOf = (error: unknown) => errorText(error);

export class UpdateController {
  private state: UpdateState;
  private readonly listeners = new Set<(state: UpdateState) => void>();
  private held: UpdateHandle | null = null;
  private installedVersion: string | null = null;
  private configured = false;
  private autoCheck = false;
  private checking: Promise<void> | null = null;
  private installing: Promise<void> | null = null;

  constructor(private readonly env: UpdateEnvironment = applicationUpdateEnvironment()) {
    // A build without an update key could only ever fail its checks: it says so once instead.
    this.state = env.setUp === false ? { status: "unavailable" } : { status: "idle" };
  }

  snapshot(): UpdateState {
    return this.state;
  }

  subscribe(listener: (state: UpdateState) => void): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => void this.listeners.delete(listener);
  }

  /** Checks once when automatic checks are turned on; there is no periodic check. */
  configure(autoCheck: boolean): void {
    if (this.state.status === "unavailable") return;
    const start = autoCheck && (!this.configured || !this.autoCheck);
    this.configured = true;
    this.autoCheck = autoCheck;
    if (start) void this.checkNow();
  }

  checkNow(): Promise<void> {
    if (this.state.status === "unavailable") return Promise.resolve();
    if (this.checking) return this.checking;
    if (this.state.status === "downloading" || this.state.status === "installing") return Promise.resolve();
    return this.singleFlight("checking", () => this.check());
  }

  installAvailable(): Promise<void> {
    return this.installing ?? this.singleFlight("installing", () => this.install());
  }

  retryRestart(): Promise<void> {
    return this.installing ?? this.singleFlight("installing", () => this.restartAgain());
  }

  /** Runs `work` as the one running check or install, forgotten once it has ended. */
  private singleFlight(slot: "checking" | "installing", work: () => Promise<void>): Promise<void> {
    const run: Promise<void> = work().finally(() => {
      if (this[slot] === run) this[slot] = null;
    });
    this[slot] = run;
    return run;
  }

  /** Recomputes whether an available update is blocked; the runtime calls it on every change. */
  async refreshRuntime(): Promise<void> {
    const before = this.state;
    if (before.status !== "available") return;
    const held = this.held;
    try {
      const blocked = await this.isBlocked();
      const now = this.state;
      if (now.status === "available" && now.version === before.version && this.held === held && now.blocked !== blocked) {
        this.publish({ ...now, blocked });
      }
    } catch (error) {
      this.publish({ status: "error", message: messageOf(error) });
    }
  }

  private publish(state: UpdateState): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener(state);
  }

  private busy(): boolean {
    const runtime = this.env.runtime();
    if (runtime === null) return true;
    const snapshot = runtime.snapshot();
    return (
      snapshot.updateInstalling ||
      snapshot.phase !== "idle" ||
      snapshot.processing.length > 0 ||
      snapshot.queued.length > 0 ||
      snapshot.voiceprintJobs > 0
    );
  }

  private async isBlocked(): Promise<boolean> {
    return this.busy() || !(await this.env.meetingsFinal());
  }

  private async drop(handle: UpdateHandle | null = this.held): Promise<void> {
    if (handle === null) return;
    if (this.held === handle) this.held = null;
    await handle.close().catch(() => undefined);
  }

  private blockedOffer(version: string, notes: string): UpdateState {
    return { status: "available", version, notes, blocked: true };
  }

  private async check(): Promise<void> {
    this.publish({ status: "checking" });
    try {
      const update = await this.env.check();
      if (update === null) {
        await this.drop();
        this.publish({ status: "current" });
        return;
      }
      if (this.held !== null && this.held !== update) await this.drop();
      this.held = update;
      const blocked = await this.isBlocked();
      if (this.state.status === "checking" && this.held === update) {
        this.publish({ status: "available", version: update.version, notes: update.notes, blocked });
      }
    } catch (error) {
      this.publish({ status: "error", message: messageOf(error) });
    }
  }

  private async install(): Promise<void> {
    if (this.held === null && this.state.status === "available") await this.checkNow();
    const update = this.held;
    if (update === null || this.state.status !== "available") return;
    const { version, notes } = update;
    try {
      if (await this.isBlocked()) {
        this.publish(this.blockedOffer(version, notes));
        return;
      }
    } catch (error) {
      this.publish({ status: "error", message: messageOf(error) });
      return;
    }

    let progress: UpdateState & { status: "downloading" } = { status: "downloading", version, downloaded: 0 };
    this.publish(progress);
    try {
      await update.download((event) => {
        if (event.event === "Started") {
          const length = event.data.contentLength;
          progress = { status: "downloading", version, downloaded: 0 };
          if (typeof length === "number" && Number.isFinite(length)) progress.total = length;
        } else if (event.event === "Progress") {
          progress = { ...progress, downloaded: progress.downloaded + event.data.chunkLength };
        } else {
          return;
        }
        this.publish(progress);
      });
    } catch (error) {
      await this.drop(update);
      this.publish({ status: "error", message: messageOf(error) });
      return;
    }

    const release = this.env.runtime()?.tryAcquireUpdateInstall();
    if (release === undefined) {
      await this.drop(update);
      this.publish(this.blockedOffer(version, notes));
      return;
    }
    // Every road out releases the lock before it tells the listeners.
    const leave = async (state: UpdateState, dropHandle: boolean) => {
      release();
      if (dropHandle) await this.drop(update);
      this.publish(state);
    };
    let final: boolean;
    try {
      final = await this.env.meetingsFinal();
    } catch (error) {
      return leave({ status: "error", message: messageOf(error) }, true);
    }
    if (!final) return leave(this.blockedOffer(version, notes), true);
    this.publish({ status: "installing", version });
    try {
      await update.install();
    } catch (error) {
      return leave({ status: "error", message: messageOf(error) }, true);
    }
    this.installedVersion = version;
    await this.drop(update);
    try {
      await this.env.restart();
    } catch (error) {
      return leave({ status: "restart-required", version, error: messageOf(error) }, false);
    }
    return leave({ status: "idle" }, false);
  }

  private async restartAgain(): Promise<void> {
    const state = this.state;
    const version = this.installedVersion;
    if (state.status !== "restart-required" || version === null) return;
    const release = this.env.runtime()?.tryAcquireUpdateInstall();
    if (release === undefined) {
      this.publish({ ...state, error: UPDATE_INSTALLING });
      return;
    }
    try {
      await this.env.restart();
      release();
      this.publish({ status: "idle" });
    } catch (error) {
      release();
      this.publish({ status: "restart-required", version, error: messageOf(error) });
    }
  }
}
