// The main window mounted on a real library, with the small moves the screen tests make:
// find by label, click, type, select transcript words, press a key.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, vi } from "vitest";
import { resetPrepareLibrary } from "../../src/db/PrepareLibrary";
import { preloadViews } from "../../src/main/LazyViews";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement | null = null;

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  container?.remove();
  container = null;
  document.getSelection()?.removeAllRanges();
  resetPrepareLibrary();
});

export async function mount(page: ReactElement): Promise<HTMLElement> {
  // The window loads its other screens once it has painted; here they are loaded before the
  // first, so a test's time limits count no module loading.
  await preloadViews();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root!.render(page));
  return container;
}

export const byLabel = <T extends HTMLElement = HTMLElement>(label: string, within: ParentNode = document) =>
  within.querySelector<T>(`[aria-label="${label}"]`);

export const byText = (text: string, selector = "button", within: ParentNode = document) =>
  [...within.querySelectorAll<HTMLElement>(selector)].find((element) => element.textContent?.trim() === text);

export const waitFor = <T,>(find: () => T | null | undefined | false): Promise<T> =>
  vi.waitFor(
    () => {
      const found = find();
      if (!found) throw new Error("not yet");
      return found;
    },
    { timeout: 5000 },
  );

export async function click(element: Element | null | undefined): Promise<void> {
  if (!element) throw new Error("nothing to click");
  await act(async () => {
    element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    (element as HTMLElement).click();
  });
}

/** Types into an input or text area as React sees it. */
export async function type(field: HTMLInputElement | HTMLTextAreaElement, text: string): Promise<void> {
  await act(async () => {
    const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export async function press(key: string, options: KeyboardEventInit = {}, target: EventTarget = document.activeElement ?? document): Promise<void> {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options }));
  });
}

const word = (segmentId: number, index: number) => {
  const element = document.querySelector(`[data-segment-id="${segmentId}"] [data-word-index="${index}"]`);
  if (!element) throw new Error(`no word ${index} in segment ${segmentId}`);
  return element;
};

/** Selects transcript words as a drag would, then lets go of the mouse. */
export async function selectWords(from: [segmentId: number, word: number], to: [segmentId: number, word: number]): Promise<void> {
  const range = document.createRange();
  range.setStart(word(...from).firstChild!, 0);
  const last = word(...to).firstChild!;
  range.setEnd(last, last.textContent!.length);
  const selection = document.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(range);
  await act(async () => {
    word(...to).dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
  });
}
