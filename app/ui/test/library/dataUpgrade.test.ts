// Start-up of the main window: the upgrade window's timing, failures, startup.log and
// the library preparation after the migrations.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DataUpgradeObserver, type ObserverOptions } from "../../src/db/DataUpgradeObserver";
import { LibraryDamagedError } from "../../src/db/LibraryCheck";
import { MigrationRefusalError, NewerLibraryError } from "../../src/db/Migrations";
import { prepareLibrary, resetPrepareLibrary } from "../../src/db/PrepareLibrary";
import { appendStartupFailure, capStartupLog, STARTUP_LOG_LIMIT } from "../../src/db/StartupLog";
import { upgradeStepText, type UpgradeState } from "../../src/db/UpgradeState";
import {
  createUpgradeWindow,
  UpgradeWindowCancelledError,
  type UpgradeRequest,
  type UpgradeWindowShell,
} from "../../src/db/UpgradeWindow";
import type { FakeHost } from "../fakeHost/FakeHost";
import { openLibrary, startHost, stopHost, type Library } from "./support/library";
import { addMeeting } from "./support/rows";

let host: FakeHost;
beforeEach(() => {
  vi.useFakeTimers();
  host = startHost("main");
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  stopHost(host);
  vi.restoreAllMocks();
});

/** Windows that report painted `paintMs` after creation, with what happened to them. */
function fakeWindows(paintMs = 100, fails = false) {
  const events: string[] = [];
  const createWindow = vi.fn(async () => {
    events.push("create");
    await new Promise((resolve) => setTimeout(resolve, paintMs));
    if (fails) throw new Error("The upgrade window did not report a painted state within 5 seconds.");
    return {
      show: async () => void events.push(`show@${Date.now() - t0}`),
      resizeForFailure: async () => void events.push("failure size"),
      destroy: async () => void events.push("destroy"),
      publish: async ({ state }: { state: UpgradeState }) =>
        void events.push(state.kind === "failed" ? `failed retryable=${state.retryable}` : upgradeStepText(state)),
    };
  });
  return { events, createWindow };
}

let t0 = 0;
function observe(windows: { createWindow: NonNullable<ObserverOptions["createWindow"]> }) {
  t0 = Date.now();
  const failures: Array<[string, boolean]> = [];
  const dialogs: string[] = [];
  const observer = new DataUpgradeObserver({
    createWindow: windows.createWindow,
    appendFailure: async (message, retryable) => void failures.push([message, retryable]),
    showFailureDialog: async (error) => void dialogs.push(error.message),
  });
  observer.start();
  return { observer, failures, dialogs };
}

const upgrade = { currentVersion: 9, pendingCount: 5 };

/** A start of a library with nothing to migrate, up to where the main window is shown; the windows it hides are noted. */
async function readyForTheMainWindow() {
  const windows = fakeWindows();
  const hidden: string[] = [];
  const failures: Array<[string, boolean]> = [];
  const observer = new DataUpgradeObserver({
    createWindow: windows.createWindow,
    appendFailure: async (message, retryable) => void failures.push([message, retryable]),
    hideDestination: async () => void hidden.push("main"),
  });
  t0 = Date.now();
  observer.start();
  observer.migrationStarted({ currentVersion: 16, pendingCount: 0 });
  observer.migrationFinished();
  await observer.beforeDestination(Promise.resolve());
  return { windows, hidden, failures, observer };
}

describe("the upgrade window", () => {
  it("never shows for a migration that ends within half a second, nor for a fresh install", async () => {
    for (const status of [upgrade, { currentVersion: 0, pendingCount: 14 }]) {
      const windows = fakeWindows();
      const { observer } = observe(windows);
      observer.migrationStarted(status);
      await vi.advanceTimersByTimeAsync(status.currentVersion === 0 ? 3000 : 300);
      observer.migrationFinished();
      await vi.advanceTimersByTimeAsync(2000);
      expect(windows.createWindow).not.toHaveBeenCalled();
    }
  });

  it("shows a long upgrade from half a second on, follows the later steps and stays 600 ms", async () => {
    const windows = fakeWindows(100);
    const { observer } = observe(windows);
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(600);
    observer.report({ kind: "working", step: "folders" });
    await vi.advanceTimersByTimeAsync(100);
    observer.migrationFinished();
    observer.report({ kind: "working", step: "exports", completed: 0, total: 12 });
    let ready = false;
    const before = observer.beforeDestination(Promise.resolve()).then(() => (ready = true));
    await vi.advanceTimersByTimeAsync(400);
    expect(ready).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    await before;
    observer.destinationShown();
    await vi.advanceTimersByTimeAsync(0);
    expect(windows.events).toEqual(["create", "show@600", "Checking meeting folders", "Regenerating 12 notes", "destroy"]);
    expect(observer.startupSettled()).toBe(true);
  });

  it("asks for the work after the migration only while its window shows, and then waits for it", async () => {
    const quick = observe(fakeWindows()).observer;
    quick.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(300);
    quick.migrationFinished();
    const unasked = vi.fn(() => Promise.resolve());
    await expect(quick.beforeDestination(unasked)).resolves.toBeUndefined();
    expect(unasked).not.toHaveBeenCalled();

    const { observer } = observe(fakeWindows(100));
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(700);
    observer.migrationFinished();
    let finish = () => undefined as void;
    const work = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    let ready = false;
    const before = observer.beforeDestination(work).then(() => (ready = true));
    await vi.advanceTimersByTimeAsync(2000);
    expect(work).toHaveBeenCalledTimes(1);
    expect(ready).toBe(false);
    finish();
    await before;
    expect(ready).toBe(true);
  });

  it("destroys unseen a window whose migration ended while it was being created", async () => {
    const windows = fakeWindows(200);
    const { observer } = observe(windows);
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(550);
    observer.migrationFinished();
    await vi.advanceTimersByTimeAsync(500);
    expect(windows.events).toEqual(["create", "destroy"]);
    await expect(observer.beforeDestination(Promise.resolve())).resolves.toBeUndefined();
  });

  it("turns the shown window into the failure screen for a refused migration", async () => {
    const windows = fakeWindows();
    const { observer, failures } = observe(windows);
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(700);
    const refusal = new MigrationRefusalError("Unsupported database schema version.");
    await observer.fail(refusal);
    expect(windows.events).toEqual(["create", "show@600", "failure size", "failed retryable=false"]);
    expect(failures).toEqual([["Unsupported database schema version.", false]]);
    await expect(observer.beforeDestination(Promise.resolve())).rejects.toBe(refusal);
  });

  it.each([
    ["a damaged library", new LibraryDamagedError("Tolvek's library is damaged: file is not a database."), "damaged-library"],
    ["a library of a newer version", new NewerLibraryError(19, 18), "newer-library"],
  ])("shows %s as a failure that reopening cannot fix, with its own reason", async (_name, error, reason) => {
    const windows = fakeWindows();
    const published: UpgradeState[] = [];
    const create = windows.createWindow;
    const createWindow = vi.fn(async () => ({ ...(await create()), publish: async ({ state }: { state: UpgradeState }) => void published.push(state) }));
    const { observer, failures } = observe({ ...windows, createWindow });
    const failing = observer.fail(error);
    await vi.advanceTimersByTimeAsync(200);
    await failing;
    expect(failures).toEqual([[error.message, false]]);
    expect(published).toEqual([{ kind: "failed", error: error.message, retryable: false, reason }]);
  });

  it("turns a library found damaged after the main window showed into the failure screen, the main window hidden", async () => {
    const { windows, hidden, failures, observer } = await readyForTheMainWindow();
    observer.destinationShown();
    const message = "Tolvek's library is damaged: database disk image is malformed.";
    const failing = observer.damagedLater(new LibraryDamagedError(message));
    await vi.advanceTimersByTimeAsync(200);
    await failing;
    await observer.damagedLater(new LibraryDamagedError(message));
    expect(hidden).toEqual(["main"]);
    expect(windows.events).toEqual(["create", "failure size", "failed retryable=false", "show@100"]);
    expect(failures).toEqual([[message, false]]);
    // The failure window's page asks for its state again, and is answered.
    expect(observer.startupSettled()).toBe(false);
  });

  it("opens a failure window when none is up, and falls back to the native dialog when it cannot", async () => {
    const windows = fakeWindows();
    const { observer, failures } = observe(windows);
    observer.migrationStarted({ currentVersion: 0, pendingCount: 14 });
    const failing = observer.fail(new Error("disk I/O error"));
    await vi.advanceTimersByTimeAsync(200);
    await failing;
    expect(windows.events).toEqual(["create", "failure size", "failed retryable=true", "show@100"]);
    expect(failures).toEqual([["disk I/O error", true]]);

    const broken = fakeWindows(5000, true);
    const second = observe(broken);
    const failingAgain = second.observer.fail(new Error("disk full"));
    await vi.advanceTimersByTimeAsync(5000);
    await failingAgain;
    expect(second.dialogs).toEqual(["disk full"]);
  });

  it("a working window that never paints leaves start-up going, noted in startup.log", async () => {
    const windows = fakeWindows(5000, true);
    const { observer, failures, dialogs } = observe(windows);
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(5600);
    expect(failures).toEqual([
      ["The working upgrade window could not be shown: The upgrade window did not report a painted state within 5 seconds.", true],
    ]);
    expect(dialogs).toEqual([]);
    observer.migrationFinished();
    await expect(observer.beforeDestination(Promise.resolve())).resolves.toBeUndefined();
  });

  /**
   * Windows made by the real createUpgradeWindow on a fake shell, whose n-th page reports
   * painted `paintMs(n)` after it is created (null: never).
   */
  function slowWindows(paintMs: (n: number) => number | null) {
    const events: string[] = [];
    let made = 0;
    let onReady: ((payload: Record<string, unknown>) => void) | null = null;
    const shell: UpgradeWindowShell = {
      onReady: async (handler) => {
        onReady = handler;
        return async () => undefined;
      },
      create: async (url) => {
        const n = made++;
        events.push(`create ${n}`);
        const ready = onReady;
        const requestId = new URLSearchParams(url.slice(url.indexOf("?"))).get("requestId");
        const after = paintMs(n);
        if (after !== null) setTimeout(() => ready?.({ requestId, clientWidth: 420, clientHeight: 170 }), after);
      },
      setSize: async () => undefined,
      center: async () => undefined,
      show: async () => void events.push("show"),
      destroy: async () => void events.push("destroy"),
      publish: async (payload) => void events.push((payload as { state: UpgradeState }).state.kind),
    };
    return { events, createWindow: (request: UpgradeRequest, signal: AbortSignal) => createUpgradeWindow(request, signal, shell) };
  }

  it("shows a failure in its window however late the window's page paints", async () => {
    const windows = slowWindows(() => 8000);
    const { observer, dialogs } = observe(windows);
    const failing = observer.fail(new LibraryDamagedError("Tolvek's library is damaged: file is not a database."));
    await vi.advanceTimersByTimeAsync(9000);
    await failing;
    expect(dialogs).toEqual([]);
    expect(windows.events).toEqual(["create 0", "failed", "show"]);
  });

  it("a working window too slow to paint when the upgrade fails gives way to a window of the failure", async () => {
    const windows = slowWindows((n) => (n === 0 ? null : 100));
    const { observer, dialogs } = observe(windows);
    observer.migrationStarted(upgrade);
    await vi.advanceTimersByTimeAsync(1000);
    const failing = observer.fail(new MigrationRefusalError("Unsupported database schema version."));
    await vi.advanceTimersByTimeAsync(6000);
    await failing;
    expect(dialogs).toEqual([]);
    expect(windows.events).toEqual(["create 0", "destroy", "create 1", "failed", "show"]);
  });

  it("a library found damaged while the main window is being shown keeps the failure screen, the main window hidden again", async () => {
    const { windows, hidden, observer } = await readyForTheMainWindow();
    // The shell's whole check finds damage while the main window is being shown.
    const failing = observer.damagedLater(new LibraryDamagedError("Tolvek's library is damaged: database disk image is malformed."));
    observer.destinationShown();
    await vi.advanceTimersByTimeAsync(200);
    await failing;
    expect(hidden).toEqual(["main"]);
    expect(windows.events).toEqual(["create", "failure size", "failed retryable=false", "show@100"]);
    expect(observer.startupSettled()).toBe(false);
  });

  it.each([
    [
      "a damaged library",
      new LibraryDamagedError("Tolvek's library is damaged: file is not a database. Tolvek has not changed /d/tolvek.db."),
      "Tolvek's library is damaged",
      "File is not a database. Tolvek has not changed /d/tolvek.db.\n\nOpening Tolvek again won't help. Restore tolvek.db from a backup.",
    ],
    [
      "a library of a newer version",
      new NewerLibraryError(21, 18),
      "Tolvek's library is from a newer version",
      "Tolvek's library was written by a newer version of Tolvek (library version 21; this version of Tolvek reads up to 18). Tolvek has left it untouched. Install that newer version of Tolvek to open it.\n\nOpening this version of Tolvek again won't help.",
    ],
    [
      "a refused migration",
      new MigrationRefusalError("Unsupported database schema version."),
      "Tolvek could not finish updating",
      "Unsupported database schema version.\n\nTolvek found something it can't repair by itself, so opening it again won't help. Copy the details and send them to Tolvek support.",
    ],
  ])("where no window can be made, the native dialog says %s under its heading, once, with the help line", async (_name, error, title, message) => {
    const shown: unknown[] = [];
    host.commands.set("dialog.message", (call) => void shown.push(call.args));
    const observer = new DataUpgradeObserver({
      createWindow: async () => {
        throw new Error("Could not create the upgrade window: no display");
      },
      appendFailure: async () => undefined,
    });
    observer.start();
    await observer.fail(error);
    expect(shown).toEqual([{ message, title, kind: "error", okLabel: "Quit" }]);
    expect(host.exitCode).toBe(0);
  });

  it.each<[UpgradeState, string]>([
    [{ kind: "working", step: "database" }, "Upgrading database"],
    [{ kind: "working", step: "folders" }, "Checking meeting folders"],
    [{ kind: "working", step: "exports" }, "Checking meeting folders"],
    [{ kind: "working", step: "exports", completed: 0, total: 1 }, "Regenerating 1 note"],
    [{ kind: "working", step: "exports", completed: 3, total: 12 }, "Regenerating 12 notes"],
  ])("%j reads %j", (state, text) => expect(upgradeStepText(state)).toBe(text));
});

describe("createUpgradeWindow", () => {
  function shell(ready: { clientWidth?: number; clientHeight?: number; contentHeight?: number } | null, createError?: string, readyAfterMs = 50) {
    const calls: string[] = [];
    let handler: ((payload: Record<string, unknown>) => void) | null = null;
    const fake: UpgradeWindowShell = {
      onReady: async (h) => {
        handler = h;
        return async () => void calls.push("unlisten");
      },
      create: async (url, title) => {
        calls.push(url);
        calls.push(`title ${title}`);
        if (createError) throw createError;
        if (ready) setTimeout(() => handler?.({ requestId: "r/1", ...ready }), readyAfterMs);
      },
      setSize: async (w, h) => void calls.push(`size ${w}x${h}`),
      center: async () => void calls.push("center"),
      show: async () => void calls.push("show"),
      destroy: async () => void calls.push("destroy"),
      publish: async () => void calls.push("publish"),
    };
    return { calls, fake };
  }
  const request = { requestId: "r/1", state: { kind: "working", step: "database" } as UpgradeState };

  it("sizes the window so that its content area is exactly the working and failure size", async () => {
    const { calls, fake } = shell({ clientWidth: 418, clientHeight: 140 });
    const created = createUpgradeWindow(request, new AbortController().signal, fake);
    await vi.advanceTimersByTimeAsync(50);
    const handle = await created;
    await handle.resizeForFailure();
    expect(calls).toEqual(["upgrade.html?requestId=r%2F1", "title Updating Tolvek", "size 422x200", "center", "unlisten", "size 422x238", "center"]);
    await handle.destroy();
    await expect(handle.show()).rejects.toThrow("The upgrade window is unavailable.");
  });

  it.each<[string, number | undefined, string]>([
    ["is as tall as its text needs", 301, "size 422x331"],
    ["keeps the failure size for a short text", 120, "size 422x238"],
    ["stays on the screen for a very long one", 3000, "size 422x590"],
    ["keeps the failure size without a measure", undefined, "size 422x238"],
  ])("a window that opens on a damaged library is titled for it and %s", async (_name, contentHeight, size) => {
    const { calls, fake } = shell({ clientWidth: 418, clientHeight: 140, contentHeight });
    const damaged: UpgradeState = { kind: "failed", error: "Tolvek's library is damaged: x.", retryable: false, reason: "damaged-library" };
    const created = createUpgradeWindow({ requestId: "r/1", state: damaged }, new AbortController().signal, fake);
    await vi.advanceTimersByTimeAsync(50);
    const handle = await created;
    await handle.resizeForFailure();
    expect(calls).toContain("title Tolvek's library is damaged");
    expect(calls.at(-2)).toBe(size);
  });

  it.each([
    ["never painted", null, undefined, 5000, "The upgrade window did not report a painted state within 5 seconds.", true],
    ["not created", null, "no display", 0, "Could not create the upgrade window: no display", false],
  ])("fails when %s", async (_name, ready, createError, wait, message, destroyed) => {
    const { calls, fake } = shell(ready, createError);
    const created = createUpgradeWindow(request, new AbortController().signal, fake);
    const failed = expect(created).rejects.toThrow(message);
    await vi.advanceTimersByTimeAsync(wait);
    await failed;
    expect(calls.includes("destroy")).toBe(destroyed);
  });

  // A page can take more than 5 s to paint on a loaded machine: a working window is not
  // waited for that long (start-up goes on without it), a failure's window is.
  it.each<[string, UpgradeState, number | null, string | null]>([
    ["a failure's window that paints after 8 s is shown", { kind: "failed", error: "disk full", retryable: true }, 8000, null],
    ["a working window that paints after 8 s is given up", { kind: "working", step: "database" }, 8000, "within 5 seconds."],
    ["a failure's window that never paints is given up after a minute", { kind: "failed", error: "disk full", retryable: true }, null, "within 60 seconds."],
  ])("%s", async (_name, state, paintMs, failure) => {
    const { fake } = shell(paintMs === null ? null : { clientWidth: 420, clientHeight: 170 }, undefined, paintMs ?? 0);
    const created = createUpgradeWindow({ requestId: "r/1", state }, new AbortController().signal, fake);
    const outcome = created.then(
      () => null,
      (error: Error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(60_000);
    const message = await outcome;
    if (failure === null) expect(message).toBeNull();
    else expect(message?.endsWith(failure)).toBe(true);
  });

  it("a cancel before the ready report destroys the window", async () => {
    const { calls, fake } = shell({ clientWidth: 420, clientHeight: 170 });
    const cancel = new AbortController();
    const created = createUpgradeWindow(request, cancel.signal, fake);
    await vi.advanceTimersByTimeAsync(10);
    cancel.abort();
    await expect(created).rejects.toBeInstanceOf(UpgradeWindowCancelledError);
    expect(calls).toContain("destroy");
  });
});

describe("startup.log", () => {
  const logPath = () => join(host.bases.appData, "startup.log");
  const header = (i: number) => `2025-01-31T09:15:${String(i % 60).padStart(2, "0")}.123Z retryable=true `;

  it("creates the file with one entry, and appends in call order", async () => {
    vi.setSystemTime(new Date("2025-01-31T09:15:02.123Z"));
    await Promise.all([appendStartupFailure("first\nsecond line", false), appendStartupFailure("next", true)]);
    expect(readFileSync(logPath(), "utf8")).toBe(
      "2025-01-31T09:15:02.123Z retryable=false first\nsecond line\n2025-01-31T09:15:02.123Z retryable=true next\n",
    );
  });

  it("keeps whole entries under 1 MiB, the newest always", async () => {
    const entry = (i: number) => `${header(i)}${"x".repeat(1000)}\n`;
    const exact = `${header(0)}${"y".repeat(STARTUP_LOG_LIMIT - header(0).length - 1)}\n`;
    expect(capStartupLog(exact)).toBe(exact);
    const text = Array.from({ length: 1100 }, (_, i) => entry(i)).join("");
    const capped = capStartupLog(text);
    expect(Buffer.byteLength(capped)).toBeLessThanOrEqual(STARTUP_LOG_LIMIT);
    expect(capped.startsWith(`# startup.log truncated\n${header(0).slice(0, 17)}`)).toBe(true);
    expect(capped.endsWith(entry(1099))).toBe(true);
    expect(capped.split("\n").slice(1, -1).every((line) => /^\d{4}-.*retryable=true x{1000}$/.test(line))).toBe(true);
  });

  it("cuts a single huge entry to its last part without splitting characters", async () => {
    writeFileSync(logPath(), "");
    await appendStartupFailure("€".repeat(400_000), true);
    const text = readFileSync(logPath(), "utf8");
    expect(Buffer.byteLength(text)).toBeLessThanOrEqual(STARTUP_LOG_LIMIT);
    expect(text.startsWith("# startup.log truncated\n€")).toBe(true);
    expect(text.includes("\uFFFD")).toBe(false);
  });
});

describe("prepareLibrary", () => {
  let library: Library | null = null;
  afterEach(() => {
    if (library) stopHost(library.host, library.raw);
    library = null;
    resetPrepareLibrary();
  });

  it("checks folders, says when they are known, then regenerates stale notes with progress, once per page", async () => {
    vi.useRealTimers();
    stopHost(host);
    library = await openLibrary();
    host = library.host;
    addMeeting(library.raw, { folder: "one" });
    addMeeting(library.raw, { folder: "two" });
    const states: string[] = [];
    const report = (state: UpgradeState) => states.push(state.kind === "working" && state.total !== undefined ? `${state.completed}/${state.total}` : upgradeStepText(state));
    await prepareLibrary(report);
    await prepareLibrary(report);
    // The step without a count: the folders are known, the notes come next.
    expect(states).toEqual(["Checking meeting folders", "Checking meeting folders", "0/2", "1/2", "2/2"]);
    expect(existsSync(join(library.host.bases.document, "Tolvek", "one", "one.md"))).toBe(true);
  });
});
