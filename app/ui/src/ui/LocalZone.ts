// Date formatters made once, and made again when the machine's time zone changes.
//
// A formatter keeps the zone it was made in, while Date's own local time follows the
// system at once: Tolvek runs for days from the tray, and a laptop that travels (or a user
// who picks another zone) changes the zone under it. Kept formatters then showed times,
// dates and folder names in the old zone beside "today" and titles in the new one.

const CHECK_EVERY_MS = 1000;

let checkedAt = Number.NaN;
let signature = "";
let generation = 0;

// The zone's offsets now and at the start of every month of this year: another zone that
// differs from the last one anywhere near now differs in one of them. Reading them costs a
// small part of one format, and they are read at most once a second.
function zoneSignature(now: number): string {
  const year = new Date(now).getUTCFullYear();
  const offsets = [new Date(now).getTimezoneOffset()];
  for (let month = 0; month < 12; month++) offsets.push(new Date(Date.UTC(year, month, 1)).getTimezoneOffset());
  return offsets.join(",");
}

/** A number that changes whenever the machine's time zone has changed since it was last read. */
export function zoneGeneration(): number {
  const now = Date.now();
  if (!(Math.abs(now - checkedAt) < CHECK_EVERY_MS)) {
    checkedAt = now;
    const next = zoneSignature(now);
    if (next !== signature) {
      signature = next;
      generation++;
    }
  }
  return generation;
}

/** The formatter `make` gives, made on first use and again after the time zone changed. */
export function zonedFormatter(make: () => Intl.DateTimeFormat): () => Intl.DateTimeFormat {
  let formatter: Intl.DateTimeFormat | null = null;
  let madeIn = -1;
  return () => {
    const current = zoneGeneration();
    if (formatter === null || madeIn !== current) {
      formatter = make();
      madeIn = current;
    }
    return formatter;
  };
}
