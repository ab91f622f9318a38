// Times and dates as the views show them, in the user's time format.
import { storedTimeMs } from "../db/time";
import { zonedFormatter, zoneGeneration } from "./LocalZone";
import type { TimeFormat } from "../settings/Settings";

const pad2 = (value: number) => String(value).padStart(2, "0");

// A text is a time as the library stores it (any form SQLite reads); a number is milliseconds.
const instantOf = (instant: string | number | Date): Date =>
  instant instanceof Date ? instant : new Date(typeof instant === "number" ? instant : storedTimeMs(instant));

// Making a formatter costs far more than formatting with one (a list of a hundred meetings
// spent most of its first render making them), so each kind is made once.
// Those of the machine's zone are made again when it changes (./LocalZone).
const clockFormatters = new Map<string, Intl.DateTimeFormat>();
let clockZone = -1;

function clockFormatter(format: TimeFormat, locale?: string, timeZone?: string): Intl.DateTimeFormat {
  if (!timeZone && clockZone !== zoneGeneration()) {
    for (const key of clockFormatters.keys()) if (key.endsWith("|")) clockFormatters.delete(key);
    clockZone = zoneGeneration();
  }
  const key = `${format}|${locale ?? ""}|${timeZone ?? ""}`;
  let formatter = clockFormatters.get(key);
  if (!formatter) {
    const options: Intl.DateTimeFormatOptions = { hour: format === "24h" ? "2-digit" : "numeric", minute: "2-digit" };
    if (format === "24h") options.hourCycle = "h23";
    if (format === "12h") options.hour12 = true;
    if (timeZone) options.timeZone = timeZone;
    formatter = new Intl.DateTimeFormat(locale, options);
    clockFormatters.set(key, formatter);
  }
  return formatter;
}

export function formatClockTime(
  instant: string | number | Date,
  format: TimeFormat,
  locale?: string,
  timeZone?: string,
): string {
  const date = instantOf(instant);
  if (Number.isNaN(date.getTime())) return "";
  return clockFormatter(format, locale, timeZone).format(date);
}

const shortDate = zonedFormatter(() => new Intl.DateTimeFormat("en-US", { month: "short", day: "2-digit" }));

// The local calendar date as a count of days, counted on UTC's calendar where every day is
// 24 hours long: the time between two local midnights is not whole days where a zone
// shortened a day, and counts a day too few where it skipped one (Samoa went from
// 29 to 31 December 2011), which showed the day before yesterday as "yesterday".
function dayNumber(date: Date): number {
  const day = new Date(0);
  // Not Date.UTC: it takes the years 0 to 99 for 1900 to 1999.
  day.setUTCFullYear(date.getFullYear(), date.getMonth(), date.getDate());
  return day.getTime() / 86_400_000;
}

/** "today", "yesterday", or the short month and two-digit day ("Mar 04"). */
export function dayLabel(instant: string | number | Date, now: Date = new Date()): string {
  const date = instantOf(instant);
  if (Number.isNaN(date.getTime())) return "";
  const days = dayNumber(now) - dayNumber(date);
  if (days === 0) return "today";
  if (days === 1) return "yesterday";
  return shortDate().format(date);
}

/** h:mm:ss from an hour on, else mm:ss. */
export function formatDuration(seconds: number | null | undefined): string {
  const total = Math.max(0, Math.round(Number.isFinite(seconds) ? (seconds as number) : 0));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(rest)}` : `${pad2(minutes)}:${pad2(rest)}`;
}

/** HH:MM:SS of a position, whole seconds rounded down. */
export function clockOf(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${pad2(Math.floor(total / 3600))}:${pad2(Math.floor((total % 3600) / 60))}:${pad2(total % 60)}`;
}

/**
 * A position on a timeline `total` seconds long, whole seconds rounded down: HH:MM:SS when
 * the timeline is an hour or more, else MM:SS, so every time shown beside it has one form.
 */
export function timelineClock(seconds: number, total: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return total >= 3600 ? clockOf(whole) : `${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}`;
}

/** Whole seconds as h:mm:ss from an hour on, else m:ss. */
export function formatElapsed(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(total % 60)}` : `${minutes}:${pad2(total % 60)}`;
}

/** Minutes (not wrapped into hours) and two-digit seconds. */
export function minutesSeconds(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(total / 60)}:${pad2(total % 60)}`;
}

export function levelPercent(dbfs: number): number {
  if (!Number.isFinite(dbfs)) return 0;
  return Math.min(100, Math.max(0, ((dbfs + 60) / 60) * 100));
}

export function formatMinimumDuration(seconds: number): string {
  return seconds >= 60 && Number.isInteger(seconds / 60) ? `${seconds / 60} min` : `${seconds} s`;
}
