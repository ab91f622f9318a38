// The About page's card for updates: the automatic-check switch, the state of the update
// controller, and its actions.
import { useId, useState } from "react";
import { saveSettings } from "../settings/SettingsStore";
import { Button } from "../ui/Button";
import { SettingsCard } from "../ui/SettingsCard";
import { SettingsRow } from "../ui/SettingsRow";
import { Switch } from "../ui/Switch";
import { applicationUpdates, useUpdateState } from "./ApplicationUpdates";
import { openUpdateLink, type UpdateController } from "./UpdateController";
import { updateButtons, updateStatusView } from "./UpdatePresentation";
import { configuredUpdateHost, updateCheckDisclosure } from "./UpdateServer";
import "./UpdatesCard.css";

export interface UpdatesCardProps {
  autoCheck: boolean;
  updates?: UpdateController;
  /** Saves the switch; the controller is told once it is saved. */
  saveAutoCheck?: (on: boolean) => Promise<void>;
  open?: (url: string) => Promise<void>;
}

export function UpdatesCard({
  autoCheck,
  updates = applicationUpdates(),
  saveAutoCheck = (on) => saveSettings({ autoCheckUpdates: on }),
  open = openUpdateLink,
}: UpdatesCardProps) {
  const state = useUpdateState(updates);
  const [checked, setChecked] = useState(autoCheck);
  const heading = useId();
  const view = updateStatusView(state);
  const buttons = updateButtons(state);
  // A build that cannot check says so in its status line: its switch stays off and names
  // no server it would never contact.
  const canCheck = state.status !== "unavailable";

  const change = (on: boolean) => {
    setChecked(on);
    saveAutoCheck(on).then(
      () => updates.configure(on),
      (error) => {
        setChecked(!on);
        console.error("Saving the update setting failed:", error);
      },
    );
  };

  return (
    <SettingsCard headingId={heading} className="updates-card">
      <SettingsRow
        kind="switch"
        title={<span id={heading}>Automatically check for updates</span>}
        help={updateCheckDisclosure(canCheck ? configuredUpdateHost() : null)}
        control={<Switch checked={canCheck && checked} disabled={!canCheck} onChange={change} />}
      />
      <div className="updates-card-status" aria-live="polite">
        {view.line !== null ? <p className="updates-card-line">{view.line}</p> : null}
        {view.detail !== null ? <p className="updates-card-detail">{view.detail}</p> : null}
        {view.notes ? <p className="updates-card-notes">{view.notes}</p> : null}
        {view.readMore !== null ? (
          <a
            href={view.readMore}
            onClick={(event) => {
              event.preventDefault();
              void open(view.readMore!).catch(() => undefined);
            }}
          >
            Read more
          </a>
        ) : null}
        {view.blockedHint !== null ? <p className="updates-card-blocked">{view.blockedHint}</p> : null}
      </div>
      <div className="updates-card-actions">
        {buttons.install.shown ? (
          <Button
            variant="primary"
            disabled={buttons.install.disabled}
            onClick={() => void updates.installAvailable()}
          >
            Install and restart
          </Button>
        ) : null}
        {buttons.restartNow.shown ? (
          <Button variant="primary" onClick={() => void updates.retryRestart()}>
            Restart now
          </Button>
        ) : null}
        {buttons.checkNow.shown ? (
          <Button disabled={buttons.checkNow.disabled} onClick={() => void updates.checkNow()}>
            Check now
          </Button>
        ) : null}
      </div>
    </SettingsCard>
  );
}
