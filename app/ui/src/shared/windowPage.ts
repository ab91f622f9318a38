// Small pieces every secondary window's page uses: listening and speaking to the shell
// from a component, closing or quitting, and switching off text assistance in its fields.
import { useEffect, useRef } from "react";
import { writeClipboardText } from "../host/clipboard";
import { emit, listen } from "../host/events";
import { exitApplication } from "../host/process";
import { getCurrentWindow } from "../host/window";

/** Sends `event` to the shell and every window that listens for it. */
export function sendToShell(event: string, payload?: unknown): Promise<void> {
  return emit(event, payload);
}

/** Hides the window this page runs in. */
export function hideThisWindow(): Promise<void> {
  return getCurrentWindow().hide();
}

/** Ends the application. */
export function quitApplication(): Promise<void> {
  return exitApplication(0);
}

/** Puts `text` on the clipboard. */
export function copyToClipboard(text: string): Promise<void> {
  return writeClipboardText(text);
}

/**
 * Calls `handler` for every `event` while the component is mounted. `onListening` runs
 * once the shell has registered the listener, so a request sent from it cannot miss
 * its answer.
 */
export function useHostEvent<T>(event: string, handler: (payload: T) => void, onListening?: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  const ready = useRef(onListening);
  ready.current = onListening;
  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen<T>(event, (delivery) => {
      if (!gone) latest.current(delivery.payload);
    })
      .then((unlisten) => {
        if (gone) void unlisten().catch(() => undefined);
        else {
          stop = unlisten;
          ready.current?.();
        }
      })
      .catch((error) => console.error(`[${event}] listener could not be registered`, error));
    return () => {
      gone = true;
      void stop?.().catch(() => undefined);
    };
  }, [event]);
}

const assisted = "input, textarea, [contenteditable]:not([contenteditable='false'])";
const settings: Array<[attribute: string, value: string]> = [
  ["spellcheck", "false"],
  ["autocorrect", "off"],
  ["autocapitalize", "off"],
  ["autocomplete", "off"],
];

function quiet(element: Element): void {
  for (const [attribute, value] of settings) if (!element.hasAttribute(attribute)) element.setAttribute(attribute, value);
}

/**
 * Spell checking, autocorrection, capitalisation and completion off for every field of
 * the document, including those added later, unless a field sets them itself.
 */
export function quietTextAssistance(root: ParentNode & Node = document): () => void {
  for (const element of root.querySelectorAll(assisted)) quiet(element);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (!(node instanceof Element)) continue;
        if (node.matches(assisted)) quiet(node);
        for (const element of node.querySelectorAll(assisted)) quiet(element);
      }
    }
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}
