/** The current time as ISO-8601 UTC with milliseconds and a final "Z" (compared as text). */
export function nowIso(): string {
  return new Date().toISOString();
}
