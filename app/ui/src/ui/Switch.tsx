import "./Switch.css";

export interface SwitchProps {
  id?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  describedBy?: string;
  disabled?: boolean;
  label?: string;
  labelledBy?: string;
}

export function Switch({ id, checked, onChange, describedBy, disabled = false, label, labelledBy }: SwitchProps) {
  return (
    <span className="ui-switch">
      <input
        id={id}
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        aria-describedby={describedBy}
        aria-label={label}
        aria-labelledby={labelledBy}
        onChange={(event) => {
          if (!disabled) onChange(event.currentTarget.checked);
        }}
      />
      <span className="ui-switch-track" aria-hidden="true" />
    </span>
  );
}
