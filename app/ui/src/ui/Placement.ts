// Where floating things go: menus under or over their anchor, tooltips beside their
// control, editor popovers beside a selection, list boxes under their trigger. All work on
// plain rectangles in viewport pixels so they can be checked without a browser.

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Size {
  width: number;
  height: number;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));

export const rectOf = (element: Element): Rect => {
  const box = element.getBoundingClientRect();
  return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
};

export interface FloatingPlacement {
  top: number;
  left: number;
  maxHeight: number;
  side: "below" | "above";
}

/** An anchored layer: below when it fits, else above when it fits, else the roomier side. */
export function placeFloating(input: {
  anchor: Rect;
  layer: Size;
  viewport: Size;
  align?: "start" | "end";
  gap?: number;
  padding?: number;
}): FloatingPlacement {
  const { anchor, layer, viewport, align = "start", gap = 4, padding = 8 } = input;
  const below = Math.max(0, viewport.height - padding - anchor.bottom - gap);
  const above = Math.max(0, anchor.top - gap - padding);
  const side: "below" | "above" =
    layer.height <= below ? "below" : layer.height <= above ? "above" : below >= above ? "below" : "above";
  const maxHeight = side === "below" ? below : above;
  const shown = Math.min(layer.height, maxHeight);
  const top = side === "below" ? anchor.bottom + gap : anchor.top - gap - shown;
  const wanted = align === "start" ? anchor.left : anchor.right - layer.width;
  const left = clamp(wanted, padding, Math.max(padding, viewport.width - padding - layer.width));
  return { top, left, maxHeight, side };
}

export type TooltipSide = "above" | "below" | "left";

export interface TooltipPlacement {
  side: TooltipSide;
  top: number;
  left: number;
  maxWidth?: number;
  arrowLeft?: number;
}

/** A tooltip beside its control; above/below flip to the side where the tip fits. */
export function placeTooltip(input: {
  child: Rect;
  tip: Size;
  viewport: Size;
  placement: TooltipSide;
  align?: "start" | "end";
}): TooltipPlacement {
  const { child, tip, viewport, placement } = input;
  if (placement === "left") {
    return {
      side: "left",
      maxWidth: Math.min(300, Math.max(0, child.left - 12)),
      left: Math.max(4, child.left - tip.width - 8),
      top: (child.top + child.bottom) / 2 - tip.height / 2,
    };
  }
  const align = input.align ?? (placement === "above" ? "end" : "start");
  const fitsAbove = child.top - tip.height - 8 >= 8;
  const fitsBelow = child.bottom + 8 + tip.height <= viewport.height - 8;
  const side: TooltipSide =
    placement === "above" ? (fitsAbove || !fitsBelow ? "above" : "below") : fitsBelow || !fitsAbove ? "below" : "above";
  const wanted = align === "end" ? child.right - tip.width : child.left;
  const left = Math.max(8, Math.min(wanted, viewport.width - 8 - tip.width));
  const top = side === "above" ? child.top - tip.height - 8 : child.bottom + 8;
  const centre = (child.left + child.right) / 2;
  const arrowLeft = Math.max(12, Math.min(centre - left - 4, tip.width - 20));
  return { side, top, left, arrowLeft };
}

export const POPOVER_MARGIN = 12;
const POPOVER_GAP = 8;
const UNMEASURED_WIDTH = 420;

/** An editor panel beside a selection or a control: right of it when it fits, else left. */
export function placePopover(anchor: Rect, panel: Partial<Size>, window: Size): { left: number; top: number } {
  const width = panel.width && panel.width > 0 ? panel.width : UNMEASURED_WIDTH;
  const height = panel.height ?? 0;
  const right = anchor.right + POPOVER_GAP;
  const left = right + width <= window.width - POPOVER_MARGIN ? right : anchor.left - POPOVER_GAP - width;
  let top: number;
  if (anchor.top + height <= window.height - POPOVER_MARGIN) top = anchor.top;
  else if (anchor.bottom - height >= POPOVER_MARGIN) top = anchor.bottom - height;
  else top = window.height - POPOVER_MARGIN - height;
  const fit = (value: number, size: number, room: number) =>
    Math.max(POPOVER_MARGIN, Math.min(value, room - size - POPOVER_MARGIN));
  return { left: fit(left, width, window.width), top: fit(top, height, window.height) };
}

/** A list box's popup: as wide as its trigger at least, below unless above has more room. */
export function placeListbox(trigger: Rect, list: Size, window: Size): { left: number; top: number; width: number; maxHeight: number } {
  const width = Math.min(Math.max(list.width, trigger.right - trigger.left), window.width - 16);
  const left = Math.max(8, Math.min(trigger.left, window.width - 8 - width));
  const below = Math.max(0, window.height - 8 - (trigger.bottom + 4));
  const above = Math.max(0, trigger.top - 4 - 8);
  if (list.height <= below || below >= above) return { left, width, top: trigger.bottom + 4, maxHeight: below };
  const shown = Math.min(list.height, above);
  return { left, width, top: trigger.top - 4 - shown, maxHeight: above };
}
