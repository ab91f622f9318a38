// What typed text in the settings' number and folder fields saves.

/** A finite number from non-empty text, or undefined. */
export function typedNumber(text: string): number | undefined {
  if (text.trim() === "") return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** Seconds to wait after the microphone is released, 0 … 120; undefined saves nothing. */
export function stopGraceFromText(text: string): number | undefined {
  const value = typedNumber(text);
  return value === undefined ? undefined : clamp(value, 0, 120);
}

export function minDurationFromText(text: string): number | undefined {
  const value = typedNumber(text);
  return value === undefined ? undefined : Math.max(0, value);
}

/**
 * "Keep audio for": empty keeps audio for ever (null); 0 does too and empties the field;
 * other text that is not a number saves nothing.
 */
export function retentionFromText(text: string): { save: false } | { save: true; retentionDays: number | null; clearField: boolean } {
  if (text.trim() === "") return { save: true, retentionDays: null, clearField: false };
  const value = typedNumber(text);
  if (value === undefined) return { save: false };
  const days = Math.max(0, value);
  return days === 0 ? { save: true, retentionDays: null, clearField: true } : { save: true, retentionDays: days, clearField: false };
}

export const ABSOLUTE_PATH_ERROR = "Enter an absolute folder path.";

/** The folder typed into the export field: absolute, or under the home folder with "~/". */
export function resolveExportFolder(text: string, home: string): { path: string } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === "" || !(trimmed.startsWith("/") || trimmed.startsWith("~/"))) return { error: ABSOLUTE_PATH_ERROR };
  return { path: trimmed.startsWith("~/") ? `${home.replace(/\/+$/, "")}${trimmed.slice(1)}` : trimmed };
}
