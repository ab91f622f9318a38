// The speaker map's sizes: with a manual player height the lanes share what is left;
// too little room collapses them into one combined lane.
export interface MapLayout {
  collapsed: boolean;
  tile: number;
  laneHeight: number;
}

export function speakerMapLayout(barHeight: number, lanes: number, userCollapsed: boolean): MapLayout {
  const h = barHeight - 45;
  const collapsed = userCollapsed || h < 73 + 20 * lanes;
  if (collapsed) {
    const tile = Math.min(32, Math.max(18, (h - 83) / 2 - 2));
    return { collapsed, tile, laneHeight: Math.max(20, h - 83 - tile) };
  }
  const each = (h - 73) / Math.max(1, lanes);
  return { collapsed, tile: Math.min(32, Math.max(18, each - 2)), laneHeight: Math.max(20, each) };
}

/** With an automatic height: collapsed by the user, or on a window at most 659 px high. */
export const autoCollapsed = (windowHeight: number, userCollapsed: boolean): boolean => userCollapsed || windowHeight <= 659;

/** Forced collapse leaves the expand button nothing to do. */
export const forcedCollapse = (barHeight: number, lanes: number): boolean => barHeight - 45 < 73 + 20 * lanes;

export const AUTO_HEIGHT_START = 166;

export interface HeightBounds {
  min: number;
  max: number;
}

export function heightBounds(automatic: number, barHeight: number, transcriptHeight: number): HeightBounds {
  return {
    min: Math.min(AUTO_HEIGHT_START, automatic),
    max: Math.max(automatic, Math.floor((barHeight + transcriptHeight) / 2)),
  };
}

export const clampHeight = (height: number, bounds: HeightBounds): number => Math.min(bounds.max, Math.max(bounds.min, height));

/** Seconds under the pointer on a seek surface. */
export function seekPosition(pointerX: number, surfaceLeft: number, surfaceWidth: number, total: number): number {
  if (!(surfaceWidth > 0)) return 0;
  return Math.min(total, Math.max(0, ((pointerX - surfaceLeft) / surfaceWidth) * total));
}
