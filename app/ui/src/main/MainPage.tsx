import { useEffect, useState } from "react";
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
  startMainWindowServices,
  startRuntime,
  switchToMain,
  watchStartup,
} from "./MainStartup";

/** The main window's page: the library views and the one recording runtime. */
export function MainPage() {
  useState(watchStartup);
  // Asked before the page's first layout, which takes the web process a while: the library
  // answers meanwhile, and the list is drawn as soon as the shell is.
  const [firstLists] = useState(readLibraryLists);
  useEffect(() => {
    const removeGuards = [installTextInputGuard(document), installWindowInactiveClass(document), startMainWindowServices()];
    return () => removeGuards.forEach((remove) => remove());
  }, []);
  return (
    <AppShell
      prepare={prepare}
      onPrepared={showFirstWindow}
      onListsShown={markListsShown}
      firstLists={firstLists}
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
