// Events as the engine writes them (one JSON object per line), and the synthetic ones the
// client adds: `closed` when the child ended, a fatal `error` when its channel failed.

export type EngineEvent = Readonly<Record<string, unknown>>;

export type EngineListener = (event: EngineEvent) => void;

/** The event's name, or undefined for a value that is not an event object. */
export function eventName(event: unknown): string | undefined {
  if (event === null || typeof event !== "object" || Array.isArray(event)) return undefined;
  const name = (event as EngineEvent).event;
  return typeof name === "string" ? name : undefined;
}

export const isFatalError = (event: EngineEvent): boolean => eventName(event) === "error" && event.fatal === true;

export const textOf = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

export const finiteNumber = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

export const isSafeInteger = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value);

export const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);
