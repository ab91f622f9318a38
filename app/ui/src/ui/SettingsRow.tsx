import { cloneElement, isValidElement, useId, type ReactElement, type ReactNode } from "react";
import "./SettingsRow.css";

export interface SettingsRowProps {
  kind: "switch" | string;
  title: ReactNode;
  help?: ReactNode;
  control: ReactElement<Record<string, unknown>>;
}

export function SettingsRow({ kind, title, help, control }: SettingsRowProps) {
  const generatedTitle = useId();
  const generatedHelp = useId();
  const titleId =
    isValidElement(title) && typeof (title.props as { id?: unknown }).id === "string"
      ? ((title.props as { id: string }).id)
      : generatedTitle;
  const given = control.props.describedBy;
  const helpId = typeof given === "string" && given.trim().split(/\s+/).length === 1 ? given : generatedHelp;
  const classes = `ui-settings-row ui-settings-row-${kind}`;
  const copy = (
    <span className="ui-settings-row-copy">
      <span className="ui-settings-row-title" id={titleId}>
        {title}
      </span>
      {help !== undefined ? (
        <span className="ui-settings-row-help" id={helpId}>
          {help}
        </span>
      ) : null}
    </span>
  );
  if (kind === "switch") {
    const wired = cloneElement(control, { labelledBy: titleId, describedBy: help !== undefined ? helpId : undefined });
    return (
      <label className={classes}>
        {copy}
        <span className="ui-settings-row-control">{wired}</span>
      </label>
    );
  }
  return (
    <div className={classes} role="group" aria-labelledby={titleId}>
      {copy}
      <span className="ui-settings-row-control">{control}</span>
    </div>
  );
}
