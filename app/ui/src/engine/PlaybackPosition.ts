// Where playback is relative to the transcript, and which microphone stretches the player
// lets through when the gate is on.
import type { GateWindow } from "./PlaybackClient";

export function micGateWindows(
  windows: readonly GateWindow[],
  pads: { padBeforeS: number; padAfterS: number } = { padBeforeS: 0.15, padAfterS: 0.3 },
): GateWindow[] {
  const widened = windows
    .filter((w) => Number.isFinite(w.start) && Number.isFinite(w.end) && w.end > w.start)
    .map((w) => ({ start: Math.max(0, w.start - pads.padBeforeS), end: w.end + pads.padAfterS }))
    .sort((a, b) => a.start - b.start);
  const merged: GateWindow[] = [];
  for (const window of widened) {
    const previous = merged[merged.length - 1];
    if (previous !== undefined && window.start <= previous.end) previous.end = Math.max(previous.end, window.end);
    else merged.push({ ...window });
  }
  return merged;
}

interface TimedSegment {
  id: number;
  start: number;
  end: number;
}

export const segmentIdsAtTime = (segments: readonly TimedSegment[], t: number): number[] =>
  segments.filter((segment) => segment.start <= t && t < segment.end).map((segment) => segment.id);

export function segmentAtOrAfter<S extends TimedSegment>(segments: readonly S[], t: number): S | undefined {
  const at = segments.find((segment) => segment.start <= t && t < segment.end);
  if (at !== undefined) return at;
  let best: S | undefined;
  for (const segment of segments) {
    if (segment.start >= t && (best === undefined || segment.start < best.start)) best = segment;
  }
  return best;
}

export const shouldFollowPlayback = (input: { forced: boolean; status: string; anchorInView: boolean }): boolean =>
  input.forced || (input.status === "playing" && input.anchorInView);

interface Rect {
  top: number;
  bottom: number;
}

export const isRectWithin = (inner: Rect, outer: Rect): boolean => inner.top >= outer.top && inner.bottom <= outer.bottom;
