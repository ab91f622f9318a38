import { useEffect } from "react";
import type { Settings } from "../settings/Settings";
import { applyInteractionLogSetting } from "./MainWindowDiagnostics";
import { useInteractionLog } from "./useInteractionLog";

/**
 * The main window's interaction log: logs the screen shown and follows the switch of
 * every settings record the window reloads (each reload is a new record).
 */
export function MainWindowLog({ screen, settings }: { screen: string; settings: Pick<Settings, "interactionLog"> | null }) {
  const log = useInteractionLog("main", screen);
  useEffect(() => {
    if (settings !== null) applyInteractionLogSetting(log, settings);
  }, [log, settings]);
  return null;
}
