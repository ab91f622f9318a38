import "./SegmentedControl.css";

export interface SegmentOption<V extends string> {
  value: V | null;
  label: string;
  title?: string;
  disabled?: boolean;
}

export interface SegmentedControlProps<V extends string> {
  ariaLabel: string;
  describedBy?: string;
  value: V;
  onChange: (value: V) => void;
  options: ReadonlyArray<SegmentOption<V>>;
  size?: "default" | "sm";
  disabled?: boolean;
}

export function SegmentedControl<V extends string>({ ariaLabel, describedBy, value, onChange, options, size = "default", disabled = false }: SegmentedControlProps<V>) {
  return (
    <div role="group" aria-label={ariaLabel} aria-describedby={describedBy} className={`segmented segmented-${size}`}>
      {options.map((option, index) => {
        const off = disabled || option.disabled || option.value === null;
        return (
          <button
            key={option.value ?? `none-${index}`}
            type="button"
            title={option.title}
            aria-pressed={option.value === value}
            disabled={off}
            onClick={() => {
              if (!off && option.value !== null && option.value !== value) onChange(option.value);
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
