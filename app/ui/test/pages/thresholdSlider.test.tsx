// @vitest-environment jsdom
// The speaker-matching slider: how far each thumb may go, which thumb a press takes, when
// a zone label fits, and that a finished gesture saves only the moved thumb's score.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ThresholdSlider } from "../../src/settings/ThresholdSlider";
import { gestureSave, moveThumb, thumbBySide, zoneLabelFits, type Thumb } from "../../src/settings/ThresholdSliderModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("threshold slider rules", () => {
  it.each<[Thumb, number, { auto: number; review: number }]>([
    ["review", 72.4, { auto: 85, review: 72 }],
    ["review", 90, { auto: 85, review: 85 }],
    ["review", -3, { auto: 85, review: 0 }],
    ["auto", 99.6, { auto: 100, review: 60 }],
    ["auto", 40, { auto: 70, review: 60 }],
  ])("moving the %s thumb to %d from 85/60 gives %j", (thumb, v, expected) =>
    expect(moveThumb(thumb, { auto: 85, review: 60 }, v)).toEqual(expected),
  );

  it("keeps the automatic threshold at or above a review score over 70", () => {
    expect(moveThumb("auto", { auto: 90, review: 80 }, 72)).toEqual({ auto: 80, review: 80 });
  });

  it.each([
    [100, "review"],
    [108.9, "review"],
    [109, "auto"],
    [150, "auto"],
  ])("with both thumbs at 50 on a 218 px track, a press at %d px takes the %s thumb", (x, thumb) =>
    expect(thumbBySide(x, 218, 50)).toBe(thumb),
  );

  it.each([
    [{ from: 0, to: 100 }, 60, [200], true],
    [{ from: 0, to: 70 }, 60, [200], false],
    [{ from: 0, to: 100 }, 60, [89], true],
    [{ from: 0, to: 100 }, 60, [88], false],
  ])("a zone %j with a %d px label and thumbs at %j shows its label: %s", (zone, label, thumbs, fits) =>
    expect(zoneLabelFits(zone, label, thumbs, 18)).toBe(fits),
  );

  it("saves only the moved thumb, and nothing when it came back to where it started", () => {
    const start = { auto: 85, review: 60 };
    expect(gestureSave("auto", start, { auto: 84, review: 60 })).toEqual({ speakerMatchAuto: 0.84 });
    expect(gestureSave("review", start, { auto: 85, review: 61 })).toEqual({ speakerMatchReview: 0.61 });
    expect(gestureSave("auto", start, start)).toBeNull();
  });
});

describe("threshold slider", () => {
  let root: Root | null = null;
  let element: HTMLElement | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    element?.remove();
  });

  function render(onSave = vi.fn()) {
    element = document.createElement("div");
    document.body.append(element);
    act(() => {
      root = createRoot(element!);
      root.render(<ThresholdSlider auto={85} review={60} onSave={onSave} />);
    });
    return onSave;
  }
  const input = (label: string) => document.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
  const setValue = (field: HTMLInputElement, value: number) =>
    act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, String(value));
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const key = (field: HTMLInputElement, type: "keydown" | "keyup", name: string) =>
    act(async () => void field.dispatchEvent(new KeyboardEvent(type, { key: name, bubbles: true })));

  it("saves a key gesture when the key that began it is let go", async () => {
    const onSave = render();
    const auto = input("Automatic match threshold");
    auto.focus();
    await key(auto, "keydown", "ArrowLeft");
    await setValue(auto, 84);
    await setValue(auto, 83);
    expect(onSave).not.toHaveBeenCalled();
    expect(auto.getAttribute("aria-valuetext")).toBe("83% automatic assignment threshold");
    await key(auto, "keyup", "ArrowLeft");
    expect(onSave.mock.calls).toEqual([[{ speakerMatchAuto: 0.83 }]]);
  });

  it("stops the review thumb at the automatic one and saves when the focus leaves", async () => {
    const onSave = render();
    const review = input("Suggested match threshold");
    review.focus();
    await setValue(review, 95);
    expect(review.getAttribute("aria-valuetext")).toBe("85% suggested threshold");
    expect(document.querySelector(".threshold-bubble")?.textContent).toBe("85%");
    await act(async () => review.blur());
    expect(onSave.mock.calls).toEqual([[{ speakerMatchReview: 0.85 }]]);
    expect(document.querySelector(".threshold-bubble")).toBeNull();
  });
});
