// A stand-in for the desktop shell in Node tests: the same commands, the same access
// checks (same configuration, same scope matcher, same refusal texts), with real
// temporary folders, real SQLite files (the shell's own SQL code, through the SQL addon)
// and the fake engine script as the sidecar. Pages under test talk to it through
// `connect(label)`, which gives the transport the host facade uses.
import { mkdtempSync, mkdirSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { EventDelivery, HostTransport } from "../../src/host/transport";
import { BridgeValue } from "./BridgeValue";
import { CapabilityChecker, type ScopeBases } from "./CapabilityChecker";
import { Refusals } from "./Refusals";
import { registerAppInfo } from "./services/appInfo";
import { registerClipboard } from "./services/clipboard";
import { registerEvents } from "./services/events";
import { registerFiles } from "./services/files";
import { registerHostInfo } from "./services/hostInfo";
import { registerHttp } from "./services/http";
import { registerPaths } from "./services/paths";
import { registerProcess } from "./services/process";
import { registerShell } from "./services/shell";
import { registerSql } from "./services/sql";
import { registerUpdater, type FakeUpdaterConfig } from "./services/updater";
import { fakeMonitor, registerWindows } from "./services/windows";
import type { Monitor } from "../../src/host/window";

export interface Call {
  window: string;
  command: string;
  args: Record<string, unknown>;
  resolved: Record<string, unknown>;
}

export type CommandHandler = (call: Call) => unknown;

export interface FakeWindow {
  visible: boolean;
  position?: { x: number; y: number };
  size?: { width: number; height: number };
}

export interface FakeHostOptions {
  /** JSON file of scripted engine behaviour (see test/fakeEngine/tolvek-core.mjs). */
  engineScenario?: string;
  /** A real engine in place of the fake script (integration tests), with its environment. */
  engineProgram?: string;
  engineEnv?: Record<string, string>;
  /** Windows that exist from the start; default: the five of the window table. */
  windows?: string[];
  /** The update feed and key in place of the configuration's (which has no key before release). */
  updater?: FakeUpdaterConfig;
}

export class FakeHost {
  readonly root: string;
  readonly bases: ScopeBases;
  readonly checker: CapabilityChecker;
  readonly commands = new Map<string, CommandHandler>();
  /** Window label -> whether it is shown, and where (physical pixels) once placed. */
  readonly windows = new Map<string, FakeWindow>();
  /** The event bus as services use it: to every listening window, or to one (`only`). */
  send: (only: string | null, event: string, payload: unknown) => void = () => {};
  /** The text last written to the clipboard. */
  clipboard: string | null = null;
  /** Set by process.exit. */
  exitCode: number | null = null;
  /** Configured origin -> origin of a test's server on 127.0.0.1, for HTTP and the updater. */
  readonly httpRoutes = new Map<string, string>();
  /** What updater.install put in place. */
  readonly installedUpdates: Array<{ version: string; bytes: Buffer }> = [];
  /** When set, updater.install / process.restart fail with this text. */
  updateInstallFailure: string | null = null;
  restartFailure: string | null = null;
  /** When set, every sql.load of the library fails with this text, as the shell's library check refuses a damaged one. */
  libraryRefusal: string | null = null;
  /** Calls of process.restart that succeeded. */
  restarts = 0;
  /** Set by set_dock_mode. */
  dockMode: "dock" | "menubar" | null = null;
  /** The monitors, in physical pixels; the first is the primary one. */
  monitors: Monitor[] = [fakeMonitor];
  /** Whether windows can be kept out of screen captures; the shell on X11 cannot. */
  contentProtection = false;
  private readonly receivers = new Map<string, (delivery: EventDelivery) => void>();
  private readonly disposers: Array<() => void> = [];

  constructor(readonly options: FakeHostOptions = {}) {
    this.root = realpathSync(mkdtempSync(join(tmpdir(), "tolvek-fake-host-")));
    this.bases = {
      home: join(this.root, "home"),
      document: join(this.root, "home", "Documents"),
      appData: join(this.root, "data", "dev.tolvek.app"),
    };
    for (const folder of Object.values(this.bases)) mkdirSync(folder, { recursive: true });
    this.checker = new CapabilityChecker(this.bases);
    for (const label of options.windows ?? ["main", "prompt", "popover", "widget", "onboarding"]) {
      this.windows.set(label, { visible: false });
    }
    registerEvents(this);
    registerAppInfo(this);
    registerWindows(this);
    registerPaths(this);
    registerFiles(this);
    registerSql(this);
    registerShell(this);
    registerProcess(this);
    registerHostInfo(this);
    registerClipboard(this);
    registerHttp(this);
    registerUpdater(this);
  }

  /** The transport a page in window `label` uses. */
  connect(label: string): HostTransport {
    if (!this.windows.has(label)) this.windows.set(label, { visible: false });
    return {
      label,
      invoke: (cmd, args) => this.invoke(label, cmd, args ?? {}),
      setEventHandler: (handler) => this.receivers.set(label, handler),
    };
  }

  /** Checks and runs a call as the shell's bridge does; rejects with the failure text. */
  async invoke(window: string, command: string, args: Record<string, unknown>): Promise<unknown> {
    const verdict = this.checker.check(window, command, args);
    if (verdict.refusal !== undefined) throw verdict.refusal;
    const handler = this.commands.get(command);
    if (!handler) throw Refusals.notFound(command);
    try {
      const result = await handler({ window, command, args, resolved: verdict.resolved });
      if (result instanceof BridgeValue) return result.value;
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    } catch (error) {
      throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
    }
  }

  /** Hands a delivery to a window's page, after the current call, in order. */
  deliver(window: string, delivery: EventDelivery): void {
    queueMicrotask(() => this.receivers.get(window)?.(delivery));
  }

  onDispose(dispose: () => void): void {
    this.disposers.push(dispose);
  }

  dispose(): void {
    // Children killed here still report their end later: it must not reach the next host's pages.
    this.receivers.clear();
    try {
      for (const dispose of this.disposers.splice(0).reverse()) dispose();
    } finally {
      // A disposer that throws fails its test; the folder goes all the same.
      rmSync(this.root, { recursive: true, force: true });
    }
  }
}
