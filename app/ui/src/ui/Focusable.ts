// Which elements keyboard focus can reach inside a region, in tab order.
const candidates =
  "button, input, select, textarea, a[href], area[href], summary, iframe, [tabindex], [contenteditable]:not([contenteditable='false'])";

function hiddenUpTo(element: Element, root: Element): boolean {
  for (let node: Element | null = element; node !== null; node = node.parentElement) {
    if (node.hasAttribute("hidden") || node.hasAttribute("inert")) return true;
    const style = node.ownerDocument.defaultView?.getComputedStyle(node);
    if (style && (style.display === "none" || style.visibility === "hidden")) return true;
    if (node === root) break;
  }
  return false;
}

export function focusableElements(root: Element): HTMLElement[] {
  const found = [...root.querySelectorAll<HTMLElement>(candidates)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !(element as HTMLButtonElement).disabled &&
      !element.closest("[inert]") &&
      !hiddenUpTo(element, root),
  );
  const positive = found.filter((element) => element.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
  return [...positive, ...found.filter((element) => element.tabIndex === 0)];
}

/** Focus without scrolling; returns whether the element took it. */
export function focusQuietly(element: HTMLElement | null | undefined): boolean {
  if (!element || !element.isConnected) return false;
  element.focus({ preventScroll: true });
  return element.ownerDocument.activeElement === element;
}

/** The page's focusable elements for moving past a floating layer: enabled, reachable, shown. */
export function focusableInPage(root: Element): HTMLElement[] {
  const found = root.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], area[href], [tabindex]");
  return [...found].filter(
    (element) =>
      element.tabIndex !== -1 &&
      !(element as HTMLButtonElement).disabled &&
      !element.closest("[hidden], [aria-hidden='true'], [inert]"),
  );
}
