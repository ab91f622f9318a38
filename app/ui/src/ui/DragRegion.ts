// Presses on empty parts of a window drag region move the window.
import { invoke } from "../host";

const interactive = "button, a, input, textarea, select, label, [role='button'], [contenteditable]";

export function installDragRegions(document: Document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || event.defaultPrevented || !(event.target instanceof Element)) return;
    if (!event.target.closest("[data-drag-region]") || event.target.closest(interactive)) return;
    void invoke("window.startDragging").catch(() => undefined);
  };
  document.addEventListener("mousedown", onMouseDown);
  return () => document.removeEventListener("mousedown", onMouseDown);
}
