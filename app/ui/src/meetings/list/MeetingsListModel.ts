// The meetings table's rows: which pass the chip and the text filter, how they sort, and
// what their cells say.
import { storedTimeMs } from "../../db/time";
import type { MeetingRow } from "../types";
import { searchFold } from "../../dictionary/Folding";
import { meetingAppName } from "../../recording/AutoRecording";
import type { ProgressEntry } from "../../recording/ProcessingProgress";
import type { SortState } from "../../ui/ListMemory";
import { meetingStatus } from "./MeetingStatus";

export type MeetingFilter = "all" | "processing" | "unassigned" | "failed" | "discarded";
export type MeetingColumn = "title" | "app" | "date" | "start" | "length" | "speakers" | "status";
export type MeetingSort = SortState<MeetingColumn>;

export const PAGE_SIZE = 100;
export const DISCARD_VISIBLE_MS = 604_800_000;

export const filterChips: ReadonlyArray<{ id: MeetingFilter; label: string }> = [
  { id: "all", label: "ALL" },
  { id: "processing", label: "PROCESSING" },
  { id: "unassigned", label: "UNASSIGNED" },
  { id: "failed", label: "FAILED" },
  { id: "discarded", label: "DISCARDED" },
];

export interface ListInputs {
  speakerNames: ReadonlyMap<number, readonly string[]>;
  unassignedCounts: ReadonlyMap<number, number>;
  progress: Readonly<Record<number, ProgressEntry>>;
}

export function discardedRecently(meeting: Pick<MeetingRow, "audio_deleted_at" | "updated_at">, now: number): boolean {
  const time = storedTimeMs(meeting.audio_deleted_at ?? meeting.updated_at);
  return Number.isNaN(time) || now - time < DISCARD_VISIBLE_MS;
}

export function passesFilter(meeting: MeetingRow, filter: MeetingFilter, inputs: ListInputs, now: number): boolean {
  switch (filter) {
    case "all":
      return meeting.status !== "discarded";
    case "processing":
      return meeting.status === "processing";
    case "unassigned":
      return meeting.status === "ready" && (inputs.unassignedCounts.get(meeting.id) ?? 0) > 0;
    case "failed":
      return meeting.status === "error";
    case "discarded":
      return meeting.status === "discarded" && discardedRecently(meeting, now);
  }
}

export function passesQuery(meeting: MeetingRow, query: string, names: readonly string[] = []): boolean {
  // Spaces alone filter nothing: no title is hidden while the user starts a query with them.
  if (query.trim() === "") return true;
  // Titles and names come composed or decomposed (typed on another system, edited with the
  // sqlite3 tool), as does what the user types: folded alike, "é" finds "e\u0301".
  return searchFold(`${meeting.title} ${names.join(" ")}`).includes(searchFold(query));
}

export const appLabel = (triggerApp: string | null): string => (triggerApp ? meetingAppName(triggerApp) : "Manual");

export interface SpeakerSummary {
  shown: string[];
  overflow: number;
  all: string[];
  text: string;
  accessibleLabel: string;
}

/** "Me" and up to two more names; the rest and the unassigned labels as an overflow count. */
export function speakerSummary(names: readonly string[], unassigned: number): SpeakerSummary {
  const all = ["Me", ...names.filter((name) => name !== "Me")];
  const shown = all.slice(0, 3);
  const overflow = all.length - shown.length + unassigned;
  const joined = shown.join(", ");
  return {
    shown,
    overflow,
    all,
    text: overflow > 0 ? `${joined} +${overflow}` : joined,
    accessibleLabel: overflow > 0 ? `${joined} +${overflow}` : joined,
  };
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

const timeOfDay = (stored: string) => {
  const date = new Date(storedTimeMs(stored));
  return ((date.getHours() * 60 + date.getMinutes()) * 60 + date.getSeconds()) * 1000 + date.getMilliseconds();
};

function sortKey(meeting: MeetingRow, column: MeetingColumn, inputs: ListInputs): string | number {
  switch (column) {
    case "title":
      return meeting.title;
    case "app":
      return appLabel(meeting.trigger_app);
    case "date":
      return storedTimeMs(meeting.started_at);
    case "start":
      return timeOfDay(meeting.started_at);
    case "length":
      return meeting.duration_s ?? 0;
    case "speakers":
      return speakerSummary(inputs.speakerNames.get(meeting.id) ?? [], inputs.unassignedCounts.get(meeting.id) ?? 0).text;
    case "status":
      return meetingStatus(meeting, inputs.unassignedCounts.get(meeting.id) ?? 0, inputs.progress[meeting.id]).sortLabel;
  }
}

const DEFAULT_SORT: MeetingSort = { column: "date", direction: "descending" };

export function compareMeetings(a: MeetingRow, b: MeetingRow, sort: MeetingSort | null, inputs: ListInputs): number {
  const { column, direction } = sort ?? DEFAULT_SORT;
  const x = sortKey(a, column, inputs);
  const y = sortKey(b, column, inputs);
  let result =
    typeof x === "string" && typeof y === "string" ? collator.compare(x, y) : (Number(x) || 0) - (Number(y) || 0);
  if (direction === "descending") result = -result;
  if (result !== 0) return result;
  return laterFirst(a.started_at, b.started_at) || b.id - a.id;
}

/** Later start first; a start that holds no time comes after every one that does. */
function laterFirst(a: string, b: string): number {
  const x = storedTimeMs(a);
  const y = storedTimeMs(b);
  if (Number.isNaN(x) || Number.isNaN(y)) return Number(Number.isNaN(x)) - Number(Number.isNaN(y));
  return y - x;
}

/** The sort after a click on a column header (null is the default order). */
export function nextSort(current: MeetingSort | null, column: MeetingColumn): MeetingSort | null {
  if (current === null && column === "date") return { column, direction: "ascending" };
  if (current?.column === column) return current.direction === "ascending" ? { column, direction: "descending" } : null;
  const descendingFirst = column === "date" || column === "start" || column === "length";
  return { column, direction: descendingFirst ? "descending" : "ascending" };
}

export function visibleMeetings(
  meetings: readonly MeetingRow[],
  inputs: ListInputs,
  filter: MeetingFilter,
  query: string,
  sort: MeetingSort | null,
  now: number,
): MeetingRow[] {
  return meetings
    .filter((meeting) => passesQuery(meeting, query, inputs.speakerNames.get(meeting.id)) && passesFilter(meeting, filter, inputs, now))
    .sort((a, b) => compareMeetings(a, b, sort, inputs));
}

export function chipCounts(meetings: readonly MeetingRow[], inputs: ListInputs, now: number): Record<MeetingFilter, number> {
  const counts: Record<MeetingFilter, number> = { all: 0, processing: 0, unassigned: 0, failed: 0, discarded: 0 };
  for (const meeting of meetings) {
    for (const chip of filterChips) if (passesFilter(meeting, chip.id, inputs, now)) counts[chip.id]++;
  }
  return counts;
}

export const shownCount = (total: number, pages: number): number => Math.min(total, Math.max(0, pages) * PAGE_SIZE);
