import "./NumberStepper.css";

export interface NumberStepperProps {
  inputId: string;
  label: string;
  value: string;
  min: number;
  max?: number;
  step: number;
  unit?: string;
  placeholder?: string;
  variant?: "matching" | "limits";
  onChange: (text: string) => void;
  /** Takes over the − and + buttons (the owner steps from its own committed value). */
  onStep?: (direction: 1 | -1) => void;
}

const parse = (text: string): number | null => {
  if (text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
};

/** One step from the typed number (or from min when there is none), kept within the bounds. */
export function stepValue(text: string, direction: 1 | -1, min: number, max: number | undefined, step: number): string {
  const base = parse(text) ?? min;
  const stepped = Math.round((base + direction * step) * 1e6) / 1e6;
  return String(Math.min(max ?? Number.POSITIVE_INFINITY, Math.max(min, stepped)));
}

export function NumberStepper({ inputId, label, value, min, max, step, unit, placeholder, variant = "matching", onChange, onStep }: NumberStepperProps) {
  const number = parse(value);
  const atMin = number !== null && number <= min;
  const atMax = number !== null && max !== undefined && number >= max;
  return (
    <div className={`number-stepper number-stepper-${variant}`}>
      <button type="button" aria-label={`Decrease ${label}`} aria-disabled={atMin || undefined} onClick={() => !atMin && (onStep ? onStep(-1) : onChange(stepValue(value, -1, min, max, step)))}>
        −
      </button>
      <span className="number-stepper-value">
        <input
          id={inputId}
          inputMode="decimal"
          value={value}
          placeholder={placeholder}
          size={Math.max(unit ? 1 : 3, (value === "" ? (placeholder ?? "") : value).length)}
          onChange={(event) => onChange(event.currentTarget.value)}
        />
        {unit ? <span className="number-stepper-unit">{unit}</span> : null}
      </span>
      <button type="button" aria-label={`Increase ${label}`} aria-disabled={atMax || undefined} onClick={() => !atMax && (onStep ? onStep(1) : onChange(stepValue(value, 1, min, max, step)))}>
        +
      </button>
    </div>
  );
}
