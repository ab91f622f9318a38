// What the settings pages share: their props, and a switch row bound to one setting.
import { Switch } from "../ui/Switch";
import type { Settings } from "./Settings";
import type { ControllerState, SettingsController } from "./SettingsController";

export interface PageProps {
  controller: SettingsController;
  state: ControllerState;
}

export function SwitchRow({
  id,
  title,
  help,
  checked,
  disabled = false,
  onChange,
}: {
  id: string;
  title: string;
  help?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(on: boolean): void;
}) {
  return (
    <div className="settings-row" id={id}>
      <span className="settings-row-text">
        <strong id={`${id}-title`}>{title}</strong>
        {help && (
          <span className="panel-muted" id={`${id}-help`}>
            {help}
          </span>
        )}
      </span>
      <Switch checked={checked} disabled={disabled} onChange={onChange} labelledBy={`${id}-title`} {...(help ? { describedBy: `${id}-help` } : {})} />
    </div>
  );
}

type BooleanSetting = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

/** A switch row that saves one boolean setting. */
export function SettingSwitch({ controller, state, field, ...row }: PageProps & { field: BooleanSetting; id: string; title: string; help?: string }) {
  return <SwitchRow {...row} checked={state.settings[field]} onChange={(on) => void controller.update({ [field]: on })} />;
}
