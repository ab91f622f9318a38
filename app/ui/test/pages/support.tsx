// A secondary window's page in jsdom behind the fake host: what it emits is recorded,
// and events reach it as the shell would deliver them.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { FakeHost, type FakeHostOptions } from "../fakeHost/FakeHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface PageHarness {
  host: FakeHost;
  element: HTMLElement;
  /** Every event the page emitted, in order. */
  emitted: Array<{ event: string; payload: unknown; target?: string }>;
  payloadsOf(event: string): unknown[];
  /** Delivers an event to the page as another window's emit. */
  send(event: string, payload?: unknown): Promise<void>;
  render(page: ReactElement): Promise<void>;
  dispose(): void;
}

export function pageHarness(label: string, options: FakeHostOptions = {}): PageHarness {
  resetEventHandlers();
  const host = new FakeHost(options);
  const emitted: PageHarness["emitted"] = [];
  for (const command of ["event.emit", "event.emitTo"]) {
    const original = host.commands.get(command)!;
    host.commands.set(command, (call) => {
      emitted.push({
        event: String(call.args.event),
        payload: call.args.payload,
        ...(typeof call.args.target === "string" ? { target: call.args.target } : {}),
      });
      return original(call);
    });
  }
  useTransport(host.connect(label));
  const element = document.createElement("div");
  document.body.append(element);
  let root: Root | null = null;
  return {
    host,
    element,
    emitted,
    payloadsOf: (event) => emitted.filter((entry) => entry.event === event).map((entry) => entry.payload),
    async send(event, payload) {
      await act(async () => {
        host.send(null, event, payload ?? null);
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    },
    async render(page) {
      await act(async () => {
        root = createRoot(element);
        root.render(page);
      });
    },
    dispose() {
      try {
        act(() => root?.unmount());
      } finally {
        element.remove();
        useTransport(null);
        resetEventHandlers();
        host.dispose();
        vi.useRealTimers();
      }
    },
  };
}

/** Waits until the page has emitted `event` (listeners are registered asynchronously). */
export const waitForEmit = (harness: PageHarness, event: string, count = 1) =>
  vi.waitFor(() => {
    if (harness.payloadsOf(event).length < count) throw new Error(`${event} not emitted`);
  });

export const byText = (root: ParentNode, selector: string, text: string): HTMLElement | undefined =>
  [...root.querySelectorAll<HTMLElement>(selector)].find((element) => element.textContent?.trim() === text);

export async function click(element: HTMLElement | null | undefined): Promise<void> {
  if (!element) throw new Error("nothing to click");
  await act(async () => {
    element.click();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}
