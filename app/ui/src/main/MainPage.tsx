import { useEffect, useState } from "react";
import { DataUpgradeObserver } from "../db/DataUpgradeObserver";
import { setStartupObserver } from "../db/LibraryDatabase";
import { prepareLibrary } from "../db/PrepareLibrary";
import type { UpgradeState } from "../db/UpgradeState";
import { getCurrentWindow } from "../host";
import { ensureRecordingRuntime } from "../recording/RecordingHost";
import { installTextInputGuard, installWindowInactiveClass } from "../ui/PageGuards";
import { AppShell } from "./AppShell";

// One observer for the page's start-up: it shows the upgrade window when an existing
// library takes long to migrate and turns an early failure into a failure screen.
let observer: DataUpgradeObserver | null = null;

/** Before anything of the page opens the database. */
function watchStartup(): void {
  observer ??= new DataUpgradeObserver();
  setStartupObserver(observer);
}

function prepare(report: (state: UpgradeState) => void): Promise<void> {
  return prepareLibrary((state) => {
    observer?.report(state);
    report(state);
  });
}

async function showMain(prepared: Promise<void>): Promise<void> {
  try {
    await observer?.beforeDestination(prepared);
    const window = getCurrentWindow();
    await window.show();
    await window.setFocus();
    observer?.destinationShown();
  } catch (error) {
    await observer?.startupRejected(error);
    throw error;
  }
}

const startRuntime = (onError: (message: string) => void) => ensureRecordingRuntime({ onError: (message) => onError(message) });

/** The main window's page: the library views and the one recording runtime. */
export function MainPage() {
  useState(watchStartup);
  useEffect(() => {
    const removeGuards = [installTextInputGuard(document), installWindowInactiveClass(document)];
    return () => removeGuards.forEach((remove) => remove());
  }, []);
  return <AppShell prepare={prepare} onPrepared={showMain} startRuntime={startRuntime} />;
}
