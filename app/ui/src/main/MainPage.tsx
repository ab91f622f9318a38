import { useEffect, useState } from "react";
import { DataUpgradeObserver } from "../db/DataUpgradeObserver";
import { setStartupObserver } from "../db/LibraryDatabase";
import { prepareLibrary } from "../db/PrepareLibrary";
import type { UpgradeState } from "../db/UpgradeState";
import { startMainWindowDiagnostics } from "../diagnostics/MainWindowDiagnostics";
import { readPermissions } from "../engine/EngineCommands";
import { decideFirstWindow, hideWindow, showAndFocus, type Destination } from "../onboarding/FirstWindow";
import { showOnboardingWindow } from "../onboarding/ShowOnboarding";
import { createTray } from "../popover/TrayIcon";
import { applyChangedSettings, ensureRecordingRuntime, muteShortcutControl } from "../recording/RecordingHost";
import { installTextInputGuard, installWindowInactiveClass } from "../ui/PageGuards";
import { applicationUpdates, trayUpdateStatus } from "../updates/ApplicationUpdates";
import { AppShell } from "./AppShell";
import { prepareMainWindowFrame } from "./WindowFrameKeeper";

// One observer for the page's start-up: it shows the upgrade window when an existing
// library takes long to migrate and turns an early failure into a failure screen.
let observer: DataUpgradeObserver | null = null;

/** Before anything of the page opens the database. */
function watchStartup(): void {
  observer ??= new DataUpgradeObserver();
  setStartupObserver(observer);
}

// The meeting folders and the notes are checked once the first window has painted:
// checking every note is hundreds of calls to the shell, which would otherwise hold up the
// window and the list it shows. Only the working window of an upgrade waits for them.
let allowPreparing: () => void = () => undefined;
const preparingAllowed = new Promise<void>((resolve) => {
  allowPreparing = resolve;
});

// A hidden page gets no frames: the wait is bounded.
const PAINT_WAIT_MS = 500;

function afterFirstPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, PAINT_WAIT_MS);
    if (typeof requestAnimationFrame !== "function") return;
    // The callback of the frame after the next runs once the next has been painted.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

function prepare(report: (state: UpgradeState) => void): Promise<void> {
  return preparingAllowed.then(() =>
    prepareLibrary((state) => {
      observer?.report(state);
      report(state);
    }),
  );
}

/** Decides between onboarding and this window, then shows that one once the library allows. */
async function showFirstWindow(prepared: Promise<void>): Promise<Destination> {
  try {
    const { destination } = await decideFirstWindow();
    await observer?.beforeDestination(() => {
      allowPreparing();
      return prepared;
    });
    if (destination === "main") await prepareMainWindowFrame().catch(() => undefined);
    await showAndFocus(destination, destination === "main");
    observer?.destinationShown();
    return destination;
  } catch (error) {
    await observer?.startupRejected(error);
    throw error;
  } finally {
    void afterFirstPaint().then(allowPreparing);
  }
}

async function switchToMain(): Promise<void> {
  await hideWindow("onboarding");
  await prepareMainWindowFrame().catch(() => undefined);
  await showAndFocus("main", true);
}

const startRuntime = (onError: (message: string) => void) =>
  ensureRecordingRuntime({ onError: (message) => onError(message), createTray, updateStatus: () => trayUpdateStatus() });

const showOnboarding = () => showOnboardingWindow();
const readCapturePermissions = () => readPermissions();

/** The main window's page: the library views and the one recording runtime. */
export function MainPage() {
  useState(watchStartup);
  useEffect(() => {
    const removeGuards = [installTextInputGuard(document), installWindowInactiveClass(document), startMainWindowDiagnostics()];
    return () => removeGuards.forEach((remove) => remove());
  }, []);
  return (
    <AppShell
      prepare={prepare}
      onPrepared={showFirstWindow}
      startRuntime={startRuntime}
      switchToMain={switchToMain}
      showOnboarding={showOnboarding}
      updates={applicationUpdates()}
      settingsChanged={applyChangedSettings}
      logInteractions
      muteShortcut={muteShortcutControl}
      readPermissions={readCapturePermissions}
    />
  );
}
