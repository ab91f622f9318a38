// The main window's share of the interaction logs of all windows: tidying what earlier
// runs left empty, and answering the small windows that ask for the setting.
import type { Settings } from "../settings/Settings";
import type { InteractionLog } from "./InteractionLog";
import { answerInteractionLogSettingRequests } from "./InteractionLogSetting";
import { deleteStaleInteractionLogs } from "./StaleInteractionLogs";

/** Called once when the main window's page starts; returns the way to stop answering. */
export function startMainWindowDiagnostics(): () => void {
  void deleteStaleInteractionLogs();
  return answerInteractionLogSettingRequests();
}

/** The main window applies the switch itself after every settings reload. */
export function applyInteractionLogSetting(log: InteractionLog | null | undefined, settings: Pick<Settings, "interactionLog">): void {
  log?.setEnabled(settings.interactionLog);
}
