// The main window's recording start-up: the one runtime with its microphone control,
// global mute shortcut, tray, prompt, popover and widget wiring; and the way out.
import { errorText } from "../shared/errors";
import { openMicControlSession, type MicControlSession } from "../engine/MicControlSession";
import { createMicMuteShortcut, TOGGLE_MIC_MUTE, type BindingResolver, type MicMuteShortcut, type ShortcutStatus } from "../engine/MicMuteShortcut";
import { writeClipboardText } from "../host/clipboard";
import { setDockMode } from "../host/dock";
import { emit, listen } from "../host/events";
import { exitApplication } from "../host/process";
import { loadSettings } from "../settings/SettingsStore";
import { bindingConflicts, effectiveBindings } from "../shortcuts/Bindings";
import { commandTable } from "../shortcuts/CommandTable";
import { PromptHandshake } from "./PromptHandshake";
import { PromptWindow } from "./PromptWindow";
import { applicationEnvironment, type ErrorCategory } from "./RecordingEnvironment";
import { RecordingRuntime } from "./RecordingRuntime";
import { WindowFeeds, type TrayView } from "./WindowFeeds";
import type { IconRect } from "./WindowLayout";

export const ANNOUNCEMENT = "I'm recording this meeting to make notes.";

export interface TrayHandlers {
  start(): void;
  pause(): void;
  resume(): void;
  stop(): void;
  quit(): void;
  open(): void;
  click(rect: IconRect): void;
}

export interface RuntimeWiring {
  onError(message: string, category?: ErrorCategory): void;
  /** The tray icon; without one the application keeps its main window reachable by itself. */
  createTray?(handlers: TrayHandlers): Promise<TrayView>;
  updateStatus?(): { status: string; version?: string } | null;
  applyMainWindowFrame?(): Promise<void>;
  /** Saves the main window's frame before the application exits. */
  flushFrame?(): Promise<void>;
}

/** The mute command's chord from the command table, and whether another command claims it. */
const commandTableBinding: BindingResolver = (stored) => {
  const bindings = effectiveBindings(commandTable, stored);
  return { binding: bindings.get(TOGGLE_MIC_MUTE) ?? null, conflict: bindingConflicts(bindings, commandTable).has(TOGGLE_MIC_MUTE) };
};

let creating: Promise<RecordingRuntime> | null = null;
let current: RecordingRuntime | null = null;
let shortcut: MicMuteShortcut | null = null;
let micControl: MicControlSession | null = null;
let captureBegins = 0;
let flushFrame: (() => Promise<void>) | undefined;
const shortcutListeners = new Set<() => void>();

const notifyShortcut = () => {
  for (const listener of [...shortcutListeners]) listener();
};

/** The keyboard settings' view of the global mute shortcut, before and after the runtime exists. */
export const muteShortcutControl = {
  status(): ShortcutStatus {
    return shortcut?.status() ?? { binding: null, error: null };
  },
  subscribe(listener: () => void): () => void {
    shortcutListeners.add(listener);
    return () => void shortcutListeners.delete(listener);
  },
  async update(stored: Readonly<Record<string, string>>): Promise<void> {
    await shortcut?.update(stored);
    notifyShortcut();
  },
  async setCapturing(on: boolean): Promise<void> {
    if (shortcut === null) captureBegins = Math.max(0, captureBegins + (on ? 1 : -1));
    else await shortcut.setCapturing(on);
    notifyShortcut();
  },
};

export const currentRecordingRuntime = (): RecordingRuntime | null => current;

export function ensureRecordingRuntime(wiring: RuntimeWiring): Promise<RecordingRuntime> {
  creating ??= createRuntime(wiring);
  return creating;
}

async function createRuntime(wiring: RuntimeWiring): Promise<RecordingRuntime> {
  flushFrame = wiring.flushFrame;
  const settings = await loadSettings();
  let tray: TrayView | null = null;
  const feeds = new WindowFeeds({
    runtime: () => current,
    micControl: () => micControl,
    tray: () => tray,
    quit: quitApplication,
    ...(wiring.updateStatus ? { updateStatus: wiring.updateStatus } : {}),
    ...(wiring.applyMainWindowFrame ? { applyMainWindowFrame: wiring.applyMainWindowFrame } : {}),
    onError: (message) => wiring.onError(message),
  });
  feeds.refreshPermissions().catch((error) => console.error("Permission refresh failed:", error));

  micControl = await openMicControlSession(settings.preferredInputUids);
  shortcut = createMicMuteShortcut(micControl, undefined, commandTableBinding);
  for (; captureBegins > 0; captureBegins--) await shortcut.setCapturing(true);
  await shortcut.update(settings.shortcutBindings).catch(() => undefined);
  shortcut.subscribe(notifyShortcut);
  notifyShortcut();

  await setDockMode(settings.dockMode).catch((error) => wiring.onError(errorText(error)));

  const handshake = new PromptHandshake({
    emit: (event, payload) => emit(event, payload),
    listen: (event, handler) => listen(event, (delivery) => handler(delivery.payload)),
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    log: (line) => prompt.log(line),
  });
  const prompt = new PromptWindow({ handshake, consentReminder: async () => (await loadSettings()).consentReminder });

  let clicks: Promise<void> = Promise.resolve();
  const report = (run: () => Promise<void> | undefined) => () => {
    void run()?.catch((error) => wiring.onError(errorText(error)));
  };
  if (wiring.createTray) {
    tray = await wiring.createTray({
      start: report(() => current?.userStart()),
      pause: report(() => current?.userPause()),
      resume: report(() => current?.userResume()),
      stop: report(() => current?.userStop()),
      quit: report(() => quitApplication()),
      open: report(() => feeds.showMainWindow()),
      click: (rect) => {
        clicks = clicks.then(() => feeds.togglePopover(rect)).catch((error) => wiring.onError(errorText(error)));
      },
    });
  }

  const runtime = new RecordingRuntime(
    applicationEnvironment({
      ui: {
        showStartBlocked: (message) => feeds.showStartBlocked(message),
        showPrompt: (meetingId, prefill, logger, newApp) => prompt.showPrompt(meetingId, prefill, logger, newApp),
        closePrompt: () => prompt.closePrompt(),
        updateTray: (update) => feeds.updateTray(update),
      },
      permissions: { read: () => feeds.refreshPermissions() },
      isMicMuted: () => {
        const state = micControl?.state();
        return state?.canSet === true && state.muted;
      },
      onError: (message, category) => wiring.onError(message, category),
    }),
  );
  current = runtime;

  await feeds.applyProtection();
  await feeds.register(runtime);
  await listen<{ title?: unknown; meetingId?: unknown }>("tolvek:prompt-title", (event) => {
    const { title, meetingId } = event.payload ?? {};
    if (typeof title === "string") void runtime.titleChosen(title, typeof meetingId === "number" ? meetingId : undefined);
  });
  await listen<{ bundleId?: unknown; meetingId?: unknown }>("tolvek:prompt-never-record", (event) => {
    const { bundleId, meetingId } = event.payload ?? {};
    if (typeof bundleId === "string" && typeof meetingId === "number") void runtime.neverRecord(bundleId, meetingId);
  });
  await listen("tolvek:prompt-copy-announcement", () => {
    writeClipboardText(ANNOUNCEMENT).catch(() => wiring.onError("Tolvek could not copy the recording announcement."));
  });

  await runtime.start();
  return runtime;
}

/** Settings changed in another window: the runtime and the mute shortcut follow. */
export async function applyChangedSettings(): Promise<void> {
  const runtime = creating === null ? null : await creating.catch(() => null);
  if (runtime === null) return;
  await runtime.reloadSettings();
  await muteShortcutControl.update(runtime.requireSettings().shortcutBindings).catch(() => undefined);
}

export async function quitApplication(): Promise<void> {
  try {
    await shortcut?.dispose().catch(() => undefined);
    await current?.shutdown();
  } catch (error) {
    console.error("Shutdown failed:", error);
  } finally {
    await flushFrame?.().catch(() => undefined);
    await exitApplication(0);
  }
}

/** Forgets the runtime and its companions (tests switch hosts between cases). */
export function resetRecordingHost(): void {
  creating = null;
  current = null;
  shortcut = null;
  micControl = null;
  captureBegins = 0;
  flushFrame = undefined;
  shortcutListeners.clear();
}
