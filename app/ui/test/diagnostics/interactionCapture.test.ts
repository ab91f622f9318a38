// @vitest-environment jsdom
// Pointer interactions turned into records: presses, drags, rage clicks, screen changes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  startInteractionCapture,
  type InteractionCapture,
  type InteractionRecord,
  type PressRecord,
  type RageClickRecord,
} from "../../src/diagnostics/InteractionCapture";
import { describeElement, isDragSurface } from "../../src/diagnostics/ElementDescriptor";

let records: InteractionRecord[];
let capture: InteractionCapture;
let screen: string;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"], now: new Date("2025-03-04T09:30:00.000Z") });
  document.body.innerHTML = `
    <main class="page" data-testid="page">
      <div role="toolbar"><button class="primary" data-testid="record"><span>Record</span></button><button id="other">Other</button></div>
      <div class="titlebar">Title</div>
      <p id="text">Plain text</p>
    </main>`;
  records = [];
  screen = "meetings";
  capture = startInteractionCapture(document, "main", () => screen, (record) => records.push(record));
});
afterEach(() => {
  capture.dispose();
  vi.useRealTimers();
});

const el = (selector: string) => document.querySelector(selector) as HTMLElement;

function pointer(type: string, target: Element, x: number, y: number, pointerId = 1): void {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, clientY: y, pointerId }));
}

function click(target: Element, x: number, y: number): void {
  pointer("pointerdown", target, x, y);
  pointer("pointerup", target, x, y);
  target.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: x, clientY: y }));
}

const presses = () => records.filter((r): r is PressRecord => r.kind === "press" || r.kind === "drag");
const rages = () => records.filter((r): r is RageClickRecord => r.kind === "rage-click");

describe("element descriptors", () => {
  it("name an element by structure, never by its text", () => {
    const span = el("button[data-testid=record] span");
    expect(describeElement(el("button[data-testid=record]"))).toEqual({
      role: null,
      testId: "record",
      tag: "button",
      className: "primary",
      siblingIndex: 0,
      key: "button||record|primary|0",
      // The element and three ancestors, outermost first.
      groupKey: "body|||1>main||page|0>div|toolbar||0>button||record|0",
    });
    expect(describeElement(span)?.groupKey).toBe("main||page|0>div|toolbar||0>button||record|0>span|||0");
    expect(JSON.stringify(describeElement(span))).not.toContain("Record<");
    expect(JSON.stringify(describeElement(el("#text")))).not.toContain("Plain");
  });

  it.each<[string, string, boolean]>([
    ["a range input", `<input type="range">`, true],
    ["inside a draggable element", `<div draggable="true"><b>x</b></div>`, true],
    ["a drag handle class", `<div class="Row-DragHandle"></div>`, true],
    ["a titlebar", `<div class="titlebar"></div>`, true],
    ["a plain button", `<button class="go"></button>`, false],
  ])("%s is a drag surface: %s", (_, html, expected) => {
    document.body.innerHTML = html;
    const deepest = document.body.querySelector("b") ?? document.body.firstElementChild;
    expect(isDragSurface(deepest)).toBe(expected);
  });
});

describe("interaction capture", () => {
  it("gives one press with the click when it lands within 500 ms", async () => {
    const button = el("button[data-testid=record]");
    button.addEventListener("click", () => {
      button.setAttribute("aria-expanded", "true");
      document.body.append(document.createElement("div"));
      screen = "speakers";
    });
    click(button.querySelector("span")!, 10, 12);
    await vi.advanceTimersByTimeAsync(499);
    expect(records).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(presses()).toHaveLength(1);
    const [press] = presses();
    expect(press).toMatchObject({
      kind: "press",
      id: "main-0",
      at: "2025-03-04T09:30:00.000Z",
      window: "main",
      screen: "meetings",
      control: { tag: "button", testId: "record" },
      pointerdown: { target: { tag: "span" }, point: { x: 10, y: 12 } },
      pointerup: { target: { tag: "span" }, point: { x: 10, y: 12 } },
      movement: { distance: 0, maxDistance: 0 },
      click: { fired: true, target: { tag: "span" }, control: { tag: "button" } },
      state: { routeChanged: true, attributeChanges: { ariaExpanded: true, ariaSelected: false, ariaChecked: false, disabled: false } },
    });
    expect(press.state.mutationCount).toBeGreaterThan(0);
    expect(Object.keys(press)).toEqual(["kind", "id", "at", "window", "screen", "viewport", "control", "pointerdown", "pointerup", "movement", "click", "state"]);
  });

  it("gives a drag when the button is held past 500 ms while moving 10 px, or pressed on a drag surface", async () => {
    const text = el("#text");
    pointer("pointerdown", text, 100, 100);
    pointer("pointermove", text, 106, 108);
    await vi.advanceTimersByTimeAsync(600);
    pointer("pointerup", text, 106, 108);
    pointer("pointerdown", el(".titlebar"), 5, 5);
    await vi.advanceTimersByTimeAsync(600);
    // A tiny wobble off any drag surface stays a press.
    pointer("pointerdown", text, 50, 50);
    pointer("pointermove", text, 52, 51);
    await vi.advanceTimersByTimeAsync(600);
    expect(presses().map((p) => [p.kind, p.movement.maxDistance])).toEqual([
      ["drag", 10],
      ["drag", 0],
      ["press", Math.hypot(2, 1)],
    ]);
    expect(presses()[0].pointerup).toEqual({ target: null, point: null });
    expect(presses()[0].movement).toMatchObject({ distance: 10, from: { x: 100, y: 100 }, to: { x: 106, y: 108 } });
  });

  it("reports three quick clicks on one control as one rage click, and a fourth not again", async () => {
    const button = el("button[data-testid=record]");
    for (let i = 0; i < 3; i++) {
      click(button, 10 + i, 10);
      await vi.advanceTimersByTimeAsync(40);
    }
    await vi.advanceTimersByTimeAsync(500);
    expect(presses()).toHaveLength(3);
    expect(rages()).toHaveLength(1);
    expect(rages()[0]).toMatchObject({ kind: "rage-click", window: "main", screen: "meetings", target: { testId: "record" }, count: 3 });
    expect(rages()[0].presses).toEqual(["main-0", "main-1", "main-2"]);
    expect(Object.keys(rages()[0])).toEqual(["kind", "at", "window", "screen", "target", "presses", "count"]);

    click(button, 12, 10);
    await vi.advanceTimersByTimeAsync(600);
    expect(presses()).toHaveLength(4);
    expect(rages()).toHaveLength(1);
  });

  it.each<[string, (i: number) => [string, number], number]>([
    ["far apart", (i) => ["button[data-testid=record]", 10 + i * 30], 0],
    ["on different controls", (i) => [i === 1 ? "#other" : "button[data-testid=record]", 10], 0],
  ])("gives no rage click for clicks %s", async (_, where, expected) => {
    for (let i = 0; i < 3; i++) {
      const [selector, x] = where(i);
      click(el(selector), x, 10);
      await vi.advanceTimersByTimeAsync(40);
    }
    await vi.advanceTimersByTimeAsync(600);
    expect(rages()).toHaveLength(expected);
  });

  it("gives no rage click when the clicks are spread over more than 600 ms", async () => {
    const button = el("button[data-testid=record]");
    for (let i = 0; i < 3; i++) {
      click(button, 10, 10);
      await vi.advanceTimersByTimeAsync(250);
    }
    await vi.advanceTimersByTimeAsync(600);
    expect(presses()).toHaveLength(3);
    expect(rages()).toHaveLength(0);
  });

  it("logs screen changes only when the screen differs, and finalises pending presses on dispose", async () => {
    capture.recordScreenChange("meetings");
    capture.recordScreenChange("speakers");
    capture.recordScreenChange("speakers");
    pointer("pointerdown", el("#other"), 1, 1);
    capture.dispose();
    expect(records.map((r) => r.kind)).toEqual(["screen-change", "press"]);
    expect(records[0]).toEqual({ kind: "screen-change", at: "2025-03-04T09:30:00.000Z", window: "main", from: "meetings", to: "speakers" });
    // Nothing more once disposed.
    click(el("#other"), 1, 1);
    await vi.advanceTimersByTimeAsync(600);
    expect(records).toHaveLength(2);
  });
});
