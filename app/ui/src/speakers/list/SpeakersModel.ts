// How the speaker directory sorts and summarises its rows.
import { storedTimeMs } from "../../db/time";
import { searchFold } from "../../dictionary/Folding";
import type { DirectoryRow } from "../SpeakerDirectory";
import type { SortState } from "../../ui/ListMemory";

export type SpeakerColumn = "name" | "meetings" | "lastSeen" | "voiceprints" | "recognition";
export type SpeakerSort = SortState<SpeakerColumn>;

export const defaultSpeakerSort: SpeakerSort = { column: "name", direction: "ascending" };

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

const byName = (a: DirectoryRow, b: DirectoryRow) => collator.compare(a.display_name, b.display_name);

/** Rows sorted by the column; never-seen rows last for "Last seen"; ties by name ascending. */
export function sortSpeakers(rows: readonly DirectoryRow[], sort: SpeakerSort): DirectoryRow[] {
  const sign = sort.direction === "ascending" ? 1 : -1;
  const numeric = (pick: (row: DirectoryRow) => number) => (a: DirectoryRow, b: DirectoryRow) => sign * (pick(a) - pick(b));
  const compare: (a: DirectoryRow, b: DirectoryRow) => number = {
    name: (a: DirectoryRow, b: DirectoryRow) => sign * byName(a, b),
    meetings: numeric((row) => row.meeting_count),
    voiceprints: numeric((row) => row.trusted_voiceprint_count),
    recognition: numeric((row) => row.auto_meeting_count),
    lastSeen: (a: DirectoryRow, b: DirectoryRow) => {
      // A last-seen time that holds no time sorts with the never-seen rows.
      const x = a.last_seen === null ? NaN : storedTimeMs(a.last_seen);
      const y = b.last_seen === null ? NaN : storedTimeMs(b.last_seen);
      if (Number.isNaN(x) || Number.isNaN(y)) return Number(Number.isNaN(x)) - Number(Number.isNaN(y));
      return sign * (x - y);
    },
  }[sort.column];
  return [...rows].sort((a, b) => compare(a, b) || byName(a, b));
}

/** A click on a header: the sorted column flips; another column starts ascending for Name, else descending. */
export const nextSpeakerSort = (current: SpeakerSort, column: SpeakerColumn): SpeakerSort =>
  current.column === column
    ? { column, direction: current.direction === "ascending" ? "descending" : "ascending" }
    : { column, direction: column === "name" ? "ascending" : "descending" };

export function speakerRecognitionSummary(row: Pick<DirectoryRow, "auto_meeting_count" | "correction_count">): { text: string; description: string } {
  const a = row.auto_meeting_count;
  const c = row.correction_count;
  if (a === 0) return { text: "—", description: "Not yet recognised" };
  return {
    text: `${a} auto · ${c} fixed`,
    description: `${a} auto in ${a === 1 ? "1 meeting" : `${a} meetings`}, ${c} corrected ${c === 1 ? "time" : "times"}`,
  };
}

export const filterSpeakers = (rows: readonly DirectoryRow[], query: string): DirectoryRow[] =>
  rows.filter((row) => searchFold(row.display_name).includes(searchFold(query.trim())));

/** Median of the scores, or null without any. */
export function median(values: readonly number[]): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}
