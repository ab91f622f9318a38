// Stored ISO times shown in the machine's time zone, as date and 24-hour time parts.
import { storedTimeMs } from "../db/time";
import { zonedFormatter } from "../ui/LocalZone";

const parts = zonedFormatter(
  () =>
    new Intl.DateTimeFormat("en-US", {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    }),
);

function localParts(iso: string): Record<string, string> | null {
  const time = storedTimeMs(iso);
  if (Number.isNaN(time)) return null;
  return Object.fromEntries(parts().formatToParts(new Date(time)).map((part) => [part.type, part.value]));
}

/** "YYYY-MM-DD" in local time (the first 10 characters when the time does not parse). */
export function localDate(iso: string): string {
  const found = localParts(iso);
  return found === null ? iso.slice(0, 10) : `${found.year.padStart(4, "0")}-${found.month}-${found.day}`;
}

/** "HH:MM" in local time on a 24-hour clock (empty when the time does not parse). */
export function localTime(iso: string): string {
  const found = localParts(iso);
  return found === null ? "" : `${found.hour}:${found.minute}`;
}
