// Where floating layers, tooltips, editor popovers and list popups go, from rectangles.
import { describe, expect, it } from "vitest";
import { placeFloating, placeListbox, placePopover, placeTooltip, type Rect } from "../../src/ui/Placement";

const rect = (left: number, top: number, width: number, height: number): Rect => ({
  left,
  top,
  right: left + width,
  bottom: top + height,
});
const viewport = { width: 800, height: 600 };

describe("floating layer", () => {
  it.each([
    // anchor, layer height, expected side, top and maximum height
    ["fits below", rect(100, 100, 80, 20), 200, "below", 124, 468],
    ["near the bottom opens above", rect(100, 500, 80, 20), 200, "above", 296, 488],
    ["room on neither side takes the roomier one", rect(100, 250, 80, 20), 400, "below", 274, 318],
    ["a tie goes below", rect(100, 290, 80, 20), 600, "below", 314, 278],
    ["roomier above, cut to the space", rect(100, 400, 80, 20), 500, "above", 8, 388],
  ])("%s", (_name, anchor, height, side, top, maxHeight) => {
    const placed = placeFloating({ anchor, layer: { width: 160, height }, viewport });
    expect(placed).toMatchObject({ side, top, maxHeight });
  });

  it("aligns to the anchor's start or end edge and stays inside the padding", () => {
    const anchor = rect(700, 100, 80, 20);
    expect(placeFloating({ anchor, layer: { width: 160, height: 50 }, viewport }).left).toBe(632);
    expect(placeFloating({ anchor, layer: { width: 160, height: 50 }, viewport, align: "end" }).left).toBe(620);
    expect(placeFloating({ anchor: rect(2, 100, 20, 20), layer: { width: 160, height: 50 }, viewport, align: "end" }).left).toBe(8);
    // A layer wider than the window keeps its left edge at the padding.
    expect(placeFloating({ anchor: rect(300, 100, 20, 20), layer: { width: 900, height: 50 }, viewport }).left).toBe(8);
  });
});

describe("tooltip", () => {
  const tip = { width: 120, height: 30 };

  it.each([
    ["above when it fits", rect(300, 300, 40, 20), "above", "above", 262, 220],
    ["flips below at the top edge", rect(300, 10, 40, 20), "above", "below", 38, 220],
    ["below when it fits", rect(300, 300, 40, 20), "below", "below", 328, 300],
    ["flips above at the bottom edge", rect(300, 570, 40, 20), "below", "above", 532, 300],
  ] as const)("%s", (_name, child, placement, side, top, left) => {
    expect(placeTooltip({ child, tip, viewport, placement })).toMatchObject({ side, top, left });
  });

  it("clamps to the window and keeps the arrow over the control", () => {
    const placed = placeTooltip({ child: rect(780, 300, 16, 20), tip, viewport, placement: "above" });
    expect(placed.left).toBe(672);
    expect(placed.arrowLeft).toBe(100); // centre 788 - 672 - 4 = 112, limited to tip width - 20
    const start = placeTooltip({ child: rect(0, 300, 16, 20), tip, viewport, placement: "below" });
    expect(start.left).toBe(8);
    expect(start.arrowLeft).toBe(12);
  });

  it("places a left tooltip beside the control, centred, with a limited width", () => {
    expect(placeTooltip({ child: rect(200, 100, 40, 20), tip, viewport, placement: "left" })).toEqual({
      side: "left",
      maxWidth: 188,
      left: 72,
      top: 95,
    });
    expect(placeTooltip({ child: rect(30, 100, 40, 20), tip, viewport, placement: "left" })).toMatchObject({ left: 4, maxWidth: 18 });
  });
});

describe("editor popover and list popup", () => {
  it("puts a popover right of its anchor, else left, and inside the margins", () => {
    expect(placePopover(rect(100, 100, 50, 20), { width: 300, height: 200 }, viewport)).toEqual({ left: 158, top: 100 });
    expect(placePopover(rect(600, 100, 50, 20), { width: 300, height: 200 }, viewport)).toEqual({ left: 292, top: 100 });
    // Too low for its height: its bottom lines up with the anchor's bottom.
    expect(placePopover(rect(100, 500, 50, 20), { width: 300, height: 200 }, viewport)).toEqual({ left: 158, top: 320 });
    // Not yet measured: assumed 420 wide.
    expect(placePopover(rect(400, 100, 50, 20), {}, viewport).left).toBe(12);
  });

  it("opens a list below its trigger unless above has more room, at least as wide as the trigger", () => {
    expect(placeListbox(rect(100, 100, 200, 30), { width: 120, height: 150 }, viewport)).toEqual({
      left: 100,
      width: 200,
      top: 134,
      maxHeight: 458,
    });
    expect(placeListbox(rect(700, 500, 50, 30), { width: 300, height: 150 }, viewport)).toEqual({
      left: 492,
      width: 300,
      top: 346,
      maxHeight: 488,
    });
  });
});
