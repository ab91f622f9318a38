/** The current time as ISO-8601 UTC with milliseconds and a final "Z" (compared as text). */
export function nowIso(): string {
  return new Date().toISOString();
}

// Reading a stored time. The application writes only the form of `nowIso`, but the library is
// a plain SQLite file that people and scripts also edit: the sqlite3 tool writes
// "2026-12-18 03:13:38" (datetime('now'), CURRENT_TIMESTAMP, UTC without a zone), julian days
// and Unix seconds (julianday('now'), unixepoch(), kept as text in the text columns), Python
// writes "2026-12-18T03:13:38.123456+00:00" or, from utcnow(), no zone at all. Date.parse
// reads the forms without a zone as local time (in Node and in the web view alike) and
// julian days and Unix seconds as nothing, so every stored time is read here, the way
// SQLite's own date functions read it with the 'auto' modifier: without a zone a time is
// UTC. `storedTimeSql` is the same reading inside a statement, for the times that SQL orders
// or compares; the two agree on every form (the tests hold them side by side).
// The stored text itself is never rewritten: it stays the row's version stamp.

const space = "[ \\t\\n\\v\\f\\r]";
const clock = `(\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d+))?)?${space}*(?:([Zz])|([+-])(\\d{2}):(\\d{2}))?${space}*`;
const dateTimeForm = new RegExp(`^(-?\\d{4})-(\\d{2})-(\\d{2})(?:(?:${space}|T)*(?:${clock})?)?$`);
const clockForm = new RegExp(`^${clock}$`);
const numberForm = new RegExp(`^${space}*[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?${space}*$`);

/** Julian day 0 (noon of 24 November 4714 BC) in milliseconds before the Unix epoch. */
const JULIAN_EPOCH_MS = 210_866_760_000_000;
const DAY_MS = 86_400_000;

function fromNumber(value: number): number {
  if (!Number.isFinite(value)) return NaN;
  // As SQLite's 'auto': julian days below 5373484.5 (the year 9999), else Unix seconds of
  // the years 0000 to 9999.
  if (value >= 0 && value < 5_373_484.5) return Math.trunc(value * DAY_MS + 0.5) - JULIAN_EPOCH_MS;
  if (value >= -210_866_760_000 && value <= 253_402_300_799) return Math.trunc(value * 1000 + JULIAN_EPOCH_MS + 0.5) - JULIAN_EPOCH_MS;
  return NaN;
}

const within = (value: number, low: number, high: number) => value >= low && value <= high;

function fromParts(year: number, month: number, day: number, time: string[]): number {
  const [hours = "0", minutes = "0", seconds = "0", fraction = "", zulu, sign, zoneHours = "0", zoneMinutes = "0"] = time;
  const h = Number(hours);
  const m = Number(minutes);
  const s = Number(seconds);
  if (!within(month, 1, 12) || !within(day, 1, 31) || !within(h, 0, 24) || !within(m, 0, 59) || !within(s, 0, 59)) return NaN;
  if (year < -4713 || !within(Number(zoneHours), 0, 14) || !within(Number(zoneMinutes), 0, 59)) return NaN;
  const date = new Date(0);
  // Not Date.UTC: it takes the years 0 to 99 for 1900 to 1999.
  date.setUTCFullYear(year, month - 1, day);
  const offset = zulu === undefined && sign !== undefined ? (sign === "-" ? -1 : 1) * (Number(zoneHours) * 60 + Number(zoneMinutes)) : 0;
  const secondsMs = Math.trunc((s + (fraction === "" ? 0 : Number(`0.${fraction}`))) * 1000 + 0.5);
  return date.getTime() + h * 3_600_000 + m * 60_000 + secondsMs - offset * 60_000;
}

/**
 * The instant a stored time stands for, in milliseconds since the Unix epoch, or NaN when the
 * value holds no time SQLite would read either.
 */
export function storedTimeMs(value: unknown): number {
  if (typeof value === "number") return fromNumber(value);
  if (typeof value !== "string") return NaN;
  const dated = dateTimeForm.exec(value);
  if (dated !== null) return fromParts(Number(dated[1]), Number(dated[2]), Number(dated[3]), dated.slice(4));
  // A time of day alone is read on 1 January 2000, as SQLite reads it.
  const timed = clockForm.exec(value);
  if (timed !== null) return fromParts(2000, 1, 1, timed.slice(1));
  return numberForm.test(value) ? fromNumber(Number(value)) : NaN;
}

/** The julian day of the stored time in a column or expression of a statement, NULL when it holds none. */
export const storedTimeSql = (expression: string): string => `julianday(${expression}, 'auto')`;
