// The main window's start-up: the library opened and prepared, the first window decided and
// shown, and the recording runtime started behind the first paint. The runtime's code (the
// largest part of the page) is loaded only then, so the script that paints the list is small.
import { DataUpgradeObserver } from "../db/DataUpgradeObserver";
import { setStartupObserver } from "../db/LibraryDatabase";
import { prepareLibrary } from "../db/PrepareLibrary";
import type { UpgradeState } from "../db/UpgradeState";
import type { ShortcutStatus } from "../engine/MicMuteShortcut";
import { decideFirstWindow, hideWindow, showAndFocus, type Destination, type FirstWindowDecision } from "../onboarding/FirstWindow";
import { applicationUpdates, trayUpdateStatus } from "../updates/ApplicationUpdates";
import { setUpdateRuntimeSource } from "../updates/UpdateController";
import type { ShellRuntime } from "./useShellRuntime";
import { afterFirstPaint } from "../ui/Frames";
import { preloadViews } from "./LazyViews";
import { mainWindowMonitors, prepareMainWindowFrame, type PlacementMonitors, type WindowFrame } from "./WindowFrameKeeper";

// One observer for the page's start-up: it shows the upgrade window when an existing
// library takes long to migrate and turns an early failure into a failure screen.
let observer: DataUpgradeObserver | null = null;

/** Before anything of the page opens the database. */
export function watchStartup(): void {
  observer ??= new DataUpgradeObserver();
  setStartupObserver(observer);
}

// The meeting folders and the notes are checked once the first window has painted its list:
// checking every note is hundreds of calls to the shell, which would otherwise hold up the
// window and the list it shows. Only the working window of an upgrade waits for them.
let allowPreparing: () => void = () => undefined;
const preparingAllowed = new Promise<void>((resolve) => {
  allowPreparing = resolve;
});

// What the first paint is: the lists handed to the screens, and the window shown.
let listsShown: () => void = () => undefined;
const listsShownOnce = new Promise<void>((resolve) => {
  listsShown = resolve;
});

/** The main window's screens have their lists (or know they failed). */
export const markListsShown = (): void => listsShown();

/** Opens, migrates and prepares the library once the first window allows it; reports each step. */
export function prepare(report: (state: UpgradeState) => void): Promise<void> {
  return preparingAllowed.then(() =>
    prepareLibrary((state) => {
      observer?.report(state);
      report(state);
    }),
  );
}

/**
 * The frame restored (from `saved` and `monitors` when they were just read) and the window
 * shown. It does not wait for its list: WebKit sets a hidden page's drawing up only once its
 * window is on the screen, and the list, asked for before the page's first layout, follows
 * within a moment. The other windows' pages start only once this page has settled.
 */
async function showMain(saved?: WindowFrame | null, monitors?: PlacementMonitors | null): Promise<void> {
  await prepareMainWindowFrame(saved, monitors).catch(() => undefined);
  await showAndFocus("main", true);
}

/** The first window's decision, with the monitors the main window would be placed on. */
type EarlyDecision = FirstWindowDecision & { monitors: PlacementMonitors | null };

/**
 * Starts deciding which window comes first (the page asks before its lists: the library
 * answers one query at a time) and asks for the main window's monitors beside it, so that
 * once the answer is there the window is placed and shown without waiting for another
 * answer of the shell: the list's answers come meanwhile, and while the page draws the list
 * every answer waits for the drawing. `showFirstWindow` takes the answer.
 */
export function startFirstWindowDecision(): Promise<EarlyDecision> {
  const decision = Promise.all([decideFirstWindow(), mainWindowMonitors()]).then(([decided, monitors]) => ({ ...decided, monitors }));
  decision.catch(() => undefined);
  return decision;
}

/** Decides between onboarding and this window, then shows that one once the library allows. */
export async function showFirstWindow(prepared: Promise<void>, decision: Promise<EarlyDecision>): Promise<Destination> {
  try {
    const { destination, settings, monitors } = await decision;
    await observer?.beforeDestination(() => {
      allowPreparing();
      return prepared;
    });
    if (destination === "main") await showMain(settings.mainWindowFrame, monitors);
    else await showAndFocus(destination);
    observer?.destinationShown();
    return destination;
  } catch (error) {
    await observer?.startupRejected(error);
    throw error;
  } finally {
    // The preparation's hundreds of calls would otherwise compete with the list's queries
    // and its drawing.
    void listsShownOnce.then(afterFirstPaint).then(allowPreparing);
  }
}

export async function switchToMain(): Promise<void> {
  await hideWindow("onboarding");
  await showMain();
}

type RecordingHost = typeof import("../recording/RecordingHost");

let recordingHost: Promise<RecordingHost> | null = null;
let loadedHost: RecordingHost | null = null;

function loadRecordingHost(): Promise<RecordingHost> {
  recordingHost ??= import("../recording/RecordingHost").then((host) => {
    loadedHost = host;
    setUpdateRuntimeSource(host.currentRecordingRuntime);
    return host;
  });
  return recordingHost;
}

export const startRuntime = async (onError: (message: string) => void): Promise<ShellRuntime> => {
  const [{ ensureRecordingRuntime }, { createTray }] = await Promise.all([loadRecordingHost(), import("../popover/TrayIcon")]);
  return ensureRecordingRuntime({ onError: (message) => onError(message), createTray, updateStatus: () => trayUpdateStatus() });
};

/** Settings changed in another window: a runtime not started yet reads them when it starts. */
export const settingsChanged = async (): Promise<void> => {
  if (recordingHost !== null) await (await recordingHost).applyChangedSettings();
};

/** The global mute shortcut as the keyboard settings see it, whether or not the runtime's code is loaded yet. */
export const muteShortcut = {
  status(): ShortcutStatus {
    return loadedHost?.muteShortcutControl.status() ?? { binding: null, error: null };
  },
  subscribe(listener: () => void): () => void {
    let stop: (() => void) | null = null;
    let live = true;
    void loadRecordingHost().then((host) => {
      if (!live) return;
      stop = host.muteShortcutControl.subscribe(listener);
      listener();
    });
    return () => {
      live = false;
      stop?.();
    };
  },
  async update(stored: Readonly<Record<string, string>>): Promise<void> {
    await (await loadRecordingHost()).muteShortcutControl.update(stored);
  },
  async setCapturing(on: boolean): Promise<void> {
    await (await loadRecordingHost()).muteShortcutControl.setCapturing(on);
  },
};

export const showOnboarding = async (): Promise<void> => (await import("../onboarding/ShowOnboarding")).showOnboardingWindow();

export const readCapturePermissions = async () => (await import("../engine/EngineCommands")).readPermissions();

export const mainUpdates = applicationUpdates;

/**
 * The main page's own work beside its views, once the window has painted: the interaction
 * logs, and the scripts of the screens not shown yet.
 */
export function startMainWindowServices(): () => void {
  let stop: (() => void) | null = null;
  let live = true;
  // After the first window's first paint (the library's preparation starts then too).
  const painted = preparingAllowed.then(afterFirstPaint);
  void painted.then(() => preloadViews()).catch(() => undefined);
  void painted
    .then(() => import("../diagnostics/MainWindowDiagnostics"))
    .then(({ startMainWindowDiagnostics }) => {
      if (live) stop = startMainWindowDiagnostics();
    });
  return () => {
    live = false;
    stop?.();
  };
}
