// Reordering the preferred microphones by dragging a row.
export const DRAG_THRESHOLD_PX = 4;

/**
 * The index a dragged row lands on: its centre is compared with the midpoints of the
 * rows it passes, moving the target past each midpoint it crosses.
 */
export function dragTargetIndex(start: number, rowMidpoints: readonly number[], draggedCentre: number): number {
  let target = start;
  while (target + 1 < rowMidpoints.length && draggedCentre > rowMidpoints[target + 1]) target++;
  while (target - 1 >= 0 && draggedCentre < rowMidpoints[target - 1]) target--;
  return target;
}

const transportLabels: Record<string, string> = { usb: "USB", "built-in": "Built-in", bluetooth: "Bluetooth", continuity: "Continuity" };
export const transportLabel = (transport: string): string => transportLabels[transport.toLowerCase()] ?? transport;
