import { describe, expect, it } from "vitest";
import { LABEL_CHAR_PX, labelSpan, rulerTicks, visibleRulerLabels } from "../../src/player/SpeakerLanes";
import { timelineClock } from "../../src/ui/TimeFormat";

const spans = (total: number, width: number, shown: Set<number>) =>
  rulerTicks(total)
    .filter((tick) => shown.has(tick.at))
    .map((tick) => labelSpan(tick, total, width));

const disjoint = (list: Array<[number, number]>) =>
  list.every(([a, b], i) => list.every(([c, d], j) => i === j || b <= c || d <= a));

describe("ruler labels", () => {
  it.each([
    ["a three-hour meeting on a narrow ruler", 10_830, 560],
    ["a three-hour meeting on a wide ruler", 10_830, 1100],
    ["a meeting that ends just past a label", 3_020, 300],
    ["a short meeting", 1_250, 700],
  ])("never overlap: %s", (_name, total, width) => {
    const shown = visibleRulerLabels(rulerTicks(total), total, width);
    expect(disjoint(spans(total, width, shown))).toBe(true);
    // The end of the meeting is always labelled.
    expect(shown.has(total)).toBe(true);
  });

  it("drops the label of a tick that the end's label would cover", () => {
    // 03:00 at 10,800 s and the end 03:00:30 would both end just left of their ticks.
    const shown = visibleRulerLabels(rulerTicks(10_830), 10_830, 1200);
    expect(shown.has(10_830)).toBe(true);
    expect(shown.has(10_800)).toBe(false);
    expect(shown.has(10_200)).toBe(true);
  });

  it("drops a label under the playhead's label and keeps it once the playhead has moved on", () => {
    const total = 10_830;
    const width = 900;
    const head = (seconds: number): [number, number] => {
      const x = (seconds / total) * width + (seconds / total < 0.08 ? 10 : 4);
      return [x, x + timelineClock(seconds, total).length * LABEL_CHAR_PX + 6];
    };
    expect(visibleRulerLabels(rulerTicks(total), total, width, [head(0)]).has(0)).toBe(false);
    expect(visibleRulerLabels(rulerTicks(total), total, width, [head(5_000)]).has(0)).toBe(true);
  });

  // A meeting's length is whatever the library says, also 1e15 s set in the sqlite3 tool: the
  // ruler of a week keeps its 5-minute ticks, a longer one spaces them out instead of running
  // out of memory, and each ends with a labelled tick at the end.
  it.each([
    [10_830, 300],
    [600_000, 300],
    [300_000_000, 150_000],
    [1e15, 500_000_000_100],
  ])("keeps the ticks of a %d s timeline %d s apart", (total, step) => {
    const ticks = rulerTicks(total);
    expect(ticks.length).toBeLessThanOrEqual(2001);
    expect(ticks[1].at - ticks[0].at).toBe(step);
    expect(ticks.filter((tick) => tick.label !== null).every((tick) => tick.at % (2 * step) === 0 || tick.at === total)).toBe(true);
    expect(ticks.at(-1)).toEqual({ at: total, label: expect.any(String), anchor: "end" });
  });

  it("draws every label while the ruler's width is unknown", () => {
    const ticks = rulerTicks(10_830);
    expect(visibleRulerLabels(ticks, 10_830, 0).size).toBe(ticks.filter((tick) => tick.label !== null).length);
  });
});
