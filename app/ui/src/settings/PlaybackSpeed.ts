export function isValidPlaybackSpeed(value: unknown): value is number {
  return (
    typeof value === "number" &&
    Number.isFinite(value) &&
    value >= 0.5 &&
    value <= 3 &&
    Math.round(value * 10) / 10 === value
  );
}

/** One step of `delta` tenths from the current speed (1 when it is not valid), within 0.5 … 3. */
export function stepPlaybackSpeed(current: number, delta: number): number {
  const speed = isValidPlaybackSpeed(current) ? current : 1;
  return Math.min(30, Math.max(5, Math.round(speed * 10) + delta)) / 10;
}
