// One lane per voice of a meeting (the user first) with its speech ranges and its share
// of the talk, and the ruler under them.
import type { SegmentRow, SpeakerRow } from "../meetings/types";
import { colorSlotOf, speakerColorSlots, speakerInitials } from "../transcript/SpeakerColors";

export interface Lane {
  id: string;
  name: string;
  initials: string;
  colorIndex: number;
  unassigned: boolean;
  label: string | null;
  share: number;
  ranges: Array<{ start: number; end: number }>;
}

type LaneSegment = Pick<SegmentRow, "id" | "start" | "end" | "track" | "speaker_id" | "diar_label">;

/** Whole percentages that add up to 100 (largest remainders, ties to the earlier one). */
export function largestRemainderShares(amounts: readonly number[]): number[] {
  const total = amounts.reduce((sum, value) => sum + value, 0);
  if (!(total > 0)) return amounts.map(() => 0);
  const exact = amounts.map((value) => (value / total) * 100);
  const shares = exact.map(Math.floor);
  let missing = 100 - shares.reduce((sum, value) => sum + value, 0);
  const order = exact
    .map((value, index) => ({ index, fraction: value - Math.floor(value) }))
    .sort((a, b) => b.fraction - a.fraction || a.index - b.index);
  for (const { index } of order) {
    if (missing <= 0) break;
    shares[index]++;
    missing--;
  }
  return shares;
}

export function speakerLanes(
  segments: readonly LaneSegment[],
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name" | "is_me">>,
): Lane[] {
  const ordered = [...segments].sort((a, b) => a.start - b.start || a.id - b.id);
  const slots = speakerColorSlots(ordered, []);
  const lanes = new Map<string, Omit<Lane, "share">>();
  const meLane = (): Omit<Lane, "share"> => ({
    id: "me",
    name: "Me",
    initials: "ME",
    colorIndex: 0,
    unassigned: false,
    label: null,
    ranges: [],
  });
  if (ordered.some((segment) => segment.track === "mic")) lanes.set("me", meLane());
  for (const segment of ordered) {
    let key: string;
    let lane: Omit<Lane, "share">;
    if (segment.track === "mic") {
      key = "me";
      lane = lanes.get(key) ?? meLane();
    } else if (segment.speaker_id === null) {
      key = `unassigned:${segment.diar_label ?? ""}`;
      const name = segment.diar_label ?? "Unknown speaker";
      lane = lanes.get(key) ?? {
        id: key,
        name,
        initials: speakerInitials(name, segment.diar_label ?? ""),
        colorIndex: colorSlotOf(segment, slots),
        unassigned: true,
        label: segment.diar_label,
        ranges: [],
      };
    } else {
      key = `speaker:${segment.speaker_id}`;
      const name =
        speakers.find((speaker) => speaker.id === segment.speaker_id)?.display_name ?? segment.diar_label ?? "Unknown speaker";
      lane = lanes.get(key) ?? {
        id: key,
        name,
        initials: speakerInitials(name),
        colorIndex: colorSlotOf(segment, slots),
        unassigned: false,
        label: null,
        ranges: [],
      };
    }
    lane.ranges.push({ start: Math.max(0, segment.start), end: Math.max(segment.start, segment.end) });
    lanes.set(key, lane);
  }
  const list = [...lanes.values()];
  for (const lane of list) lane.ranges.sort((a, b) => a.start - b.start || a.end - b.end);
  const shares = largestRemainderShares(list.map((lane) => lane.ranges.reduce((sum, r) => sum + (r.end - r.start), 0)));
  return list.map((lane, index) => ({ ...lane, share: shares[index] }));
}

export const timelineLength = (...lengths: Array<number | null | undefined>): number => {
  const longest = Math.max(0, ...lengths.map((value) => (Number.isFinite(value) ? (value as number) : 0)));
  return longest > 0 ? longest : 1;
};

export interface Tick {
  at: number;
  label: string | null;
  /** Where the label sits relative to the tick. */
  anchor: "start" | "center" | "end";
}

const pad2 = (value: number) => String(value).padStart(2, "0");

/** MM:SS below an hour of timeline, else HH:MM. */
export function rulerLabel(seconds: number, total: number): string {
  const whole = Math.round(seconds);
  if (total < 3600) return `${pad2(Math.floor(whole / 60))}:${pad2(whole % 60)}`;
  return `${pad2(Math.floor(whole / 3600))}:${pad2(Math.floor((whole % 3600) / 60))}`;
}

// A ruler holds at most this many ticks: a length set by hand in the library (1e15 s from
// the sqlite3 tool) would otherwise ask for more ticks than the page has memory.
const MAX_TICKS = 2000;

/**
 * Ticks every 5 minutes and at the end; labels every 10 minutes and at the end. A timeline
 * longer than MAX_TICKS such steps (about a week) has them further apart, still multiples of 5 minutes.
 */
export function rulerTicks(total: number): Tick[] {
  const step = 300 * Math.max(1, Math.ceil(total / 300 / MAX_TICKS));
  const ticks: Tick[] = [];
  for (let at = 0; at < total; at += step) {
    ticks.push({ at, label: at % (2 * step) === 0 ? rulerLabel(at, total) : null, anchor: at === 0 ? "start" : "center" });
  }
  ticks.push({ at: total, label: rulerLabel(total, total), anchor: "end" });
  const labelled = ticks.filter((tick) => tick.label !== null && tick.at < total);
  const lastBeforeEnd = labelled[labelled.length - 1];
  if (lastBeforeEnd && lastBeforeEnd.at > 0 && total - lastBeforeEnd.at < step) lastBeforeEnd.anchor = "end";
  return ticks;
}

/** Pixels per character of the ruler's and the playhead's labels (10 px monospaced type). */
export const LABEL_CHAR_PX = 6.2;
/** Space kept free between two labels. */
const LABEL_GAP_PX = 6;

/** Where a tick's label lies on a ruler `width` pixels wide: [left, right]. */
export function labelSpan(tick: Tick, total: number, width: number): [number, number] {
  const x = (tick.at / total) * width;
  const size = (tick.label ?? "").length * LABEL_CHAR_PX;
  if (tick.anchor === "start") return [x, x + size];
  if (tick.anchor === "end") return [x - 2 - size, x - 2];
  return [x - size / 2, x + size / 2];
}

/**
 * The ticks whose labels are drawn on a ruler `width` pixels wide: none may overlap
 * another or one of the `taken` spans (the playhead's label). The end label comes first,
 * then the start, then the rest from left to right; a label that would overlap is dropped.
 * Without a known width every label is drawn.
 */
export function visibleRulerLabels(ticks: readonly Tick[], total: number, width: number, taken: ReadonlyArray<[number, number]> = []): Set<number> {
  const labelled = ticks.filter((tick) => tick.label !== null);
  if (!(width > 0)) return new Set(labelled.map((tick) => tick.at));
  const end = labelled.filter((tick) => tick.at === total);
  const start = labelled.filter((tick) => tick.at === 0 && tick.at !== total);
  const rest = labelled.filter((tick) => tick.at !== 0 && tick.at !== total);
  const placed: Array<[number, number]> = [];
  const shown = new Set<number>();
  const overlaps = ([left, right]: [number, number], others: ReadonlyArray<[number, number]>) =>
    others.some(([a, b]) => left < b + LABEL_GAP_PX && right + LABEL_GAP_PX > a);
  for (const tick of [...end, ...start, ...rest]) {
    const span = labelSpan(tick, total, width);
    if (overlaps(span, placed) || overlaps(span, taken)) continue;
    placed.push(span);
    shown.add(tick.at);
  }
  return shown;
}
