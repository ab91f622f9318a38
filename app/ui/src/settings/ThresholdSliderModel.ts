// The two thresholds of speaker matching on one slider: the review (suggested) score can
// never pass the automatic one, and the automatic one never drops below 70 %.

export type Thumb = "review" | "auto";

export interface Thresholds {
  auto: number;
  review: number;
}

export const AUTO_FLOOR = 70;
/** Half a thumb's width: the track's usable span is inset by it on both sides. */
export const THUMB_INSET_PX = 9;
const LABEL_SPACING_PX = 8;

/** The values a thumb's move to `v` gives, from the gesture's current values. */
export function moveThumb(thumb: Thumb, values: Thresholds, v: number): Thresholds {
  return thumb === "review"
    ? { ...values, review: Math.min(values.auto, Math.max(0, Math.round(v))) }
    : { ...values, auto: Math.min(100, Math.max(AUTO_FLOOR, values.review, Math.round(v))) };
}

/** A thumb's centre, in pixels from the track's left edge. */
export const thumbCentre = (value: number, trackWidth: number): number =>
  THUMB_INSET_PX + ((trackWidth - 2 * THUMB_INSET_PX) * value) / 100;

/** With both thumbs on one value, the side of the pointer picks the thumb. */
export const thumbBySide = (pointerX: number, trackWidth: number, value: number): Thumb =>
  pointerX < thumbCentre(value, trackWidth) ? "review" : "auto";

/**
 * Whether a zone's label fits: its width and spacing within the zone, and no thumb's
 * centre closer to the label's centre than half of both widths.
 */
export function zoneLabelFits(
  zone: { from: number; to: number },
  labelWidth: number,
  thumbCentres: readonly number[],
  thumbWidth: number,
): boolean {
  if (labelWidth + 2 * LABEL_SPACING_PX > zone.to - zone.from) return false;
  const centre = (zone.from + zone.to) / 2;
  return thumbCentres.every((thumb) => Math.abs(thumb - centre) >= labelWidth / 2 + thumbWidth / 2);
}

/** The field that a finished gesture saves: only the moved thumb's, only when it changed. */
export function gestureSave(moved: Thumb, start: Thresholds, end: Thresholds): { speakerMatchAuto: number } | { speakerMatchReview: number } | null {
  if (end[moved] === start[moved]) return null;
  return moved === "auto" ? { speakerMatchAuto: end.auto / 100 } : { speakerMatchReview: end.review / 100 };
}
