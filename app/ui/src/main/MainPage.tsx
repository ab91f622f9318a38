import { useEffect, useState } from "react";
import { installTextInputGuard, installWindowInactiveClass } from "../ui/PageGuards";
import { AppShell } from "./AppShell";
import {
  mainUpdates,
  markListsShown,
  muteShortcut,
  prepare,
  readCapturePermissions,
  settingsChanged,
  showFirstWindow,
  showOnboarding,
  startMainWindowServices,
  startRuntime,
  switchToMain,
  watchStartup,
} from "./MainStartup";

/** The main window's page: the library views and the one recording runtime. */
export function MainPage() {
  useState(watchStartup);
  useEffect(() => {
    const removeGuards = [installTextInputGuard(document), installWindowInactiveClass(document), startMainWindowServices()];
    return () => removeGuards.forEach((remove) => remove());
  }, []);
  return (
    <AppShell
      prepare={prepare}
      onPrepared={showFirstWindow}
      onListsShown={markListsShown}
      startRuntime={startRuntime}
      switchToMain={switchToMain}
      showOnboarding={showOnboarding}
      updates={mainUpdates()}
      settingsChanged={settingsChanged}
      logInteractions
      muteShortcut={muteShortcut}
      readPermissions={readCapturePermissions}
    />
  );
}
