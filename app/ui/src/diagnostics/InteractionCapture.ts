// Pointer interactions of one page as records: a press or drag per pointer-down (what was
// under the pointer, whether a click fired, what changed in the page meanwhile), rage
// clicks on one control, and screen changes. Listeners only observe: passive, capture phase.
import { describeElement, elementOf, interactiveElement, isDragSurface, type ElementDescriptor } from "./ElementDescriptor";

export const FINALISE_AFTER_MS = 500;
export const HISTORY_MAX_RECORDS = 24;
export const HISTORY_SPAN_MS = 600;
export const RAGE_WINDOW_MS = 600;
export const RAGE_RADIUS_PX = 24;
export const RAGE_MIN_PRESSES = 3;
export const DRAG_MIN_DISTANCE_PX = 4;

const WATCHED_ATTRIBUTES = ["aria-expanded", "aria-selected", "aria-checked", "disabled"] as const;

interface Point {
  x: number;
  y: number;
}

interface Located {
  target: ElementDescriptor | null;
  point: Point | null;
}

export interface PressRecord {
  kind: "press" | "drag";
  id: string;
  at: string;
  window: string;
  screen: string;
  viewport: { width: number; height: number };
  control: ElementDescriptor | null;
  pointerdown: Located;
  pointerup: Located;
  movement: { distance: number; maxDistance: number; from: Point; to: Point };
  click: { fired: boolean; target: ElementDescriptor | null; control: ElementDescriptor | null };
  state: {
    routeChanged: boolean;
    focusChanged: boolean;
    mutationCount: number;
    attributeChanges: { ariaExpanded: boolean; ariaSelected: boolean; ariaChecked: boolean; disabled: boolean };
  };
}

export interface RageClickRecord {
  kind: "rage-click";
  at: string;
  window: string;
  screen: string;
  target: ElementDescriptor | null;
  presses: string[];
  count: number;
}

export interface ScreenChangeRecord {
  kind: "screen-change";
  at: string;
  window: string;
  from: string;
  to: string;
}

export type InteractionRecord = PressRecord | RageClickRecord | ScreenChangeRecord;

export interface InteractionCapture {
  recordScreenChange(screen: string): void;
  /** Detaches the listeners and finalises the pending presses. */
  dispose(): void;
}

interface Pending {
  id: string;
  pointerId: number;
  startMs: number;
  control: Element | null;
  down: Located;
  from: Point;
  to: Point;
  maxDistance: number;
  dragSurface: boolean;
  click: PressRecord["click"];
  up: Located | null;
  screen: string;
  viewport: { width: number; height: number };
  focused: Element | null;
  attributes: Array<string | null>;
  mutations: number;
  observer: MutationObserver | null;
  timer: ReturnType<typeof setTimeout>;
}

interface HistoryEntry {
  record: PressRecord;
  startMs: number;
  groupKey: string | null;
  counted: boolean;
}

const distance = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

function located(element: Element | null, event: MouseEvent): Located {
  if (element === null) return { target: null, point: null };
  const box = element.getBoundingClientRect();
  return { target: describeElement(element), point: { x: event.clientX - box.left, y: event.clientY - box.top } };
}

const attributeValues = (control: Element | null) =>
  WATCHED_ATTRIBUTES.map((name) => (control === null ? null : control.getAttribute(name)));

export function startInteractionCapture(
  document: Document,
  windowLabel: string,
  screen: () => string,
  write: (record: InteractionRecord) => void,
): InteractionCapture {
  const view = document.defaultView;
  const pending: Pending[] = [];
  const history: HistoryEntry[] = [];
  let counter = 0;
  let lastScreen = screen();
  let disposed = false;

  function finalise(press: Pending): void {
    const index = pending.indexOf(press);
    if (index < 0) return;
    pending.splice(index, 1);
    clearTimeout(press.timer);
    press.observer?.disconnect();
    const nowMs = Date.now();
    const isDrag =
      !press.click.fired && press.up === null && (press.maxDistance > DRAG_MIN_DISTANCE_PX || press.dragSurface);
    const after = attributeValues(press.control);
    const record: PressRecord = {
      kind: isDrag ? "drag" : "press",
      id: press.id,
      at: new Date(press.startMs).toISOString(),
      window: windowLabel,
      screen: press.screen,
      viewport: press.viewport,
      control: describeElement(press.control),
      pointerdown: press.down,
      pointerup: press.up ?? { target: null, point: null },
      movement: { distance: distance(press.from, press.to), maxDistance: press.maxDistance, from: press.from, to: press.to },
      click: press.click,
      state: {
        routeChanged: screen() !== press.screen,
        focusChanged: document.activeElement !== press.focused,
        mutationCount: press.mutations,
        attributeChanges: {
          ariaExpanded: after[0] !== press.attributes[0],
          ariaSelected: after[1] !== press.attributes[1],
          ariaChecked: after[2] !== press.attributes[2],
          disabled: after[3] !== press.attributes[3],
        },
      },
    };
    write(record);
    remember(record, press.startMs, nowMs);
  }

  function remember(record: PressRecord, startMs: number, nowMs: number): void {
    const entry: HistoryEntry = { record, startMs, groupKey: record.control?.groupKey ?? null, counted: false };
    history.push(entry);
    while (history.length > HISTORY_MAX_RECORDS || entry.startMs - history[0].startMs > HISTORY_SPAN_MS) history.shift();
    const point = record.pointerdown.point;
    if (record.kind !== "press" || entry.groupKey === null || point === null) return;
    const group = history.filter(
      (other) =>
        other.record.kind === "press" &&
        other.groupKey === entry.groupKey &&
        nowMs - other.startMs <= RAGE_WINDOW_MS &&
        other.record.pointerdown.point !== null &&
        distance(other.record.pointerdown.point, point) <= RAGE_RADIUS_PX,
    );
    if (group.length < RAGE_MIN_PRESSES || group.some((other) => other.counted)) return;
    for (const other of group) other.counted = true;
    write({
      kind: "rage-click",
      at: record.at,
      window: windowLabel,
      screen: record.screen,
      target: record.control,
      presses: group.map((other) => other.record.id),
      count: group.length,
    });
  }

  /** The newest press not yet clicked: by pointer, else by its control being the target. */
  function pressFor(pointerId: number, target: Element | null): Pending | undefined {
    const open = pending.filter((press) => !press.click.fired).reverse();
    return open.find((press) => press.pointerId === pointerId) ?? open.find((press) => target !== null && press.control === target);
  }

  function track(press: Pending, event: MouseEvent): void {
    press.to = { x: event.clientX, y: event.clientY };
    press.maxDistance = Math.max(press.maxDistance, distance(press.from, press.to));
  }

  const onPointerDown = (event: PointerEvent) => {
    const target = elementOf(event.target);
    const control = interactiveElement(target);
    const at = { x: event.clientX, y: event.clientY };
    const press: Pending = {
      id: `${windowLabel}-${counter++}`,
      pointerId: event.pointerId,
      startMs: Date.now(),
      control,
      down: located(target, event),
      from: at,
      to: at,
      maxDistance: 0,
      dragSurface: isDragSurface(target) || isDragSurface(control),
      click: { fired: false, target: null, control: null },
      up: null,
      screen: screen(),
      viewport: { width: view?.innerWidth ?? 0, height: view?.innerHeight ?? 0 },
      focused: document.activeElement,
      attributes: attributeValues(control),
      mutations: 0,
      observer: null,
      timer: setTimeout(() => finalise(press), FINALISE_AFTER_MS),
    };
    if (view?.MutationObserver) {
      press.observer = new view.MutationObserver((records) => {
        press.mutations += records.length;
      });
      press.observer.observe(document, {
        childList: true,
        subtree: true,
        attributes: true,
        attributeFilter: [...WATCHED_ATTRIBUTES],
      });
    }
    pending.push(press);
  };

  const onPointerMove = (event: PointerEvent) => {
    const press = pressFor(event.pointerId, elementOf(event.target));
    if (press) track(press, event);
  };

  const onPointerUp = (event: PointerEvent) => {
    const target = elementOf(event.target);
    const press = pressFor(event.pointerId, target);
    if (!press) return;
    track(press, event);
    press.up = located(target, event);
  };

  const onClick = (event: MouseEvent) => {
    const target = elementOf(event.target);
    const pointerId = typeof (event as PointerEvent).pointerId === "number" ? (event as PointerEvent).pointerId : 1;
    const press = pressFor(pointerId, target);
    if (!press) return;
    track(press, event);
    press.click = { fired: true, target: describeElement(target), control: describeElement(interactiveElement(target)) };
    press.up ??= located(target, event);
  };

  const options = { capture: true, passive: true } as const;
  document.addEventListener("pointerdown", onPointerDown, options);
  document.addEventListener("pointermove", onPointerMove, options);
  document.addEventListener("pointerup", onPointerUp, options);
  document.addEventListener("click", onClick, options);

  return {
    recordScreenChange(next) {
      if (disposed || next === lastScreen) return;
      write({ kind: "screen-change", at: new Date().toISOString(), window: windowLabel, from: lastScreen, to: next });
      lastScreen = next;
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      document.removeEventListener("pointerdown", onPointerDown, options);
      document.removeEventListener("pointermove", onPointerMove, options);
      document.removeEventListener("pointerup", onPointerUp, options);
      document.removeEventListener("click", onClick, options);
      for (const press of [...pending]) finalise(press);
    },
  };
}
