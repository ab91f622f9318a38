import { useCallback, useEffect, useState } from "react";
import { installTextInputGuard, installWindowInactiveClass } from "../ui/PageGuards";
import { AppShell } from "./AppShell";
import { readLibraryLists } from "./LibraryLists";
import {
  mainUpdates,
  markListsShown,
  muteShortcut,
  prepare,
  readCapturePermissions,
  settingsChanged,
  showFirstWindow,
  showOnboarding,
  startFirstWindowDecision,
  startMainWindowServices,
  startRuntime,
  switchToMain,
  watchStartup,
} from "./MainStartup";

/** The main window's page: the library views and the one recording runtime. */
export function MainPage() {
  useState(watchStartup);
  // Asked before the page's first layout, which takes the web process a while: the library
  // answers meanwhile, and the list is drawn as soon as the shell is. Which window comes first
  // is asked before them, so the window can be placed while the list is drawn.
  const [early] = useState(() => ({ decision: startFirstWindowDecision(), lists: readLibraryLists() }));
  const onPrepared = useCallback((prepared: Promise<void>) => showFirstWindow(prepared, early.decision), [early]);
  useEffect(() => {
    const removeGuards = [installTextInputGuard(document), installWindowInactiveClass(document), startMainWindowServices()];
    return () => removeGuards.forEach((remove) => remove());
  }, []);
  return (
    <AppShell
      prepare={prepare}
      onPrepared={onPrepared}
      onListsShown={markListsShown}
      firstLists={early.lists}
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
