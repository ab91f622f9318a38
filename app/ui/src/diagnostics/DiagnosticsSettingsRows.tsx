// The developer settings rows of the local diagnostics: the two switches and the way to
// the main window's current interaction log file.
import { useState, useSyncExternalStore } from "react";
import { broadcastSettingsUpdated, saveSettings } from "../settings/SettingsStore";
import type { Settings } from "../settings/Settings";
import { Button } from "../ui/Button";
import { SettingsRow } from "../ui/SettingsRow";
import { Switch } from "../ui/Switch";
import { canRevealInteractionLog, revealInteractionLog, type InteractionLog } from "./InteractionLog";

type DiagnosticsSwitches = Pick<Settings, "debugCapture" | "interactionLog">;

export interface DiagnosticsSettingsRowsProps {
  settings: DiagnosticsSwitches;
  /** The main window's log; by default the one this page published. */
  log?: InteractionLog | null;
  /** Saves a change and tells every window; by default through the settings store. */
  save?: (patch: Partial<DiagnosticsSwitches>) => Promise<void>;
  reveal?: (log: InteractionLog) => Promise<void>;
}

const saveAndBroadcast = async (patch: Partial<DiagnosticsSwitches>) => {
  await saveSettings(patch);
  await broadcastSettingsUpdated(patch);
};

const noStatus = () => () => undefined;

export function DiagnosticsSettingsRows({
  settings,
  log = globalThis.__tolvekInteractionLog ?? null,
  save = saveAndBroadcast,
  reveal = revealInteractionLog,
}: DiagnosticsSettingsRowsProps) {
  const [values, setValues] = useState(settings);
  // Re-rendered on every writer status change, which is what decides the button.
  useSyncExternalStore(log ? (notify) => log.writer.subscribe(notify) : noStatus, () => log?.status() ?? null);

  const change = (key: keyof DiagnosticsSwitches) => (on: boolean) => {
    const before = values[key];
    setValues((current) => ({ ...current, [key]: on }));
    save({ [key]: on }).catch((error) => {
      setValues((current) => ({ ...current, [key]: before }));
      console.error("Saving the diagnostics setting failed:", error);
    });
  };

  return (
    <>
      <SettingsRow
        kind="switch"
        title="Debug capture"
        help="Writes diagnostic files into each meeting folder. They stay on this computer."
        control={<Switch id="debug-capture" checked={values.debugCapture} onChange={change("debugCapture")} />}
      />
      <SettingsRow
        kind="switch"
        title="Interaction log"
        help="Records local click diagnostics to help investigate missed controls."
        control={<Switch id="interaction-log" checked={values.interactionLog} onChange={change("interactionLog")} />}
      />
      <SettingsRow
        kind="button"
        title="Interaction log file"
        help="Open the current diagnostic file in the file manager."
        control={
          <Button
            disabled={!canRevealInteractionLog(log)}
            onClick={() => {
              if (log) void reveal(log).catch((error) => console.error("Revealing the interaction log failed:", error));
            }}
          >
            Reveal interaction log
          </Button>
        }
      />
    </>
  );
}
