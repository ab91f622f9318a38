// Page-wide behaviour every window installs before it renders: text inputs without
// spelling or completion help, and a class on the document while the window is inactive.
const textInputAttributes: Array<[string, string]> = [
  ["spellcheck", "false"],
  ["autocorrect", "off"],
  ["autocapitalize", "off"],
  ["autocomplete", "off"],
];

const isTextInput = (element: Element) =>
  element instanceof HTMLInputElement ||
  element instanceof HTMLTextAreaElement ||
  (element instanceof HTMLElement && element.isContentEditable && element.getAttribute("contenteditable") !== "false");

function guard(element: Element): void {
  if (!isTextInput(element)) return;
  for (const [name, value] of textInputAttributes) if (!element.hasAttribute(name)) element.setAttribute(name, value);
}

function guardTree(root: Element): void {
  guard(root);
  root.querySelectorAll("input, textarea, [contenteditable]").forEach(guard);
}

/** Returns the uninstaller. */
export function installTextInputGuard(document: Document): () => void {
  guardTree(document.documentElement);
  const View = document.defaultView;
  if (!View?.MutationObserver) return () => undefined;
  const observer = new View.MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") guard(record.target as Element);
      record.addedNodes.forEach((node) => {
        if (node instanceof View.Element) guardTree(node);
      });
    }
  });
  observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ["contenteditable"] });
  return () => observer.disconnect();
}

export function installWindowInactiveClass(document: Document): () => void {
  const root = document.documentElement;
  const update = () => root.classList.toggle("window-inactive", document.hidden || !document.hasFocus());
  const onBlur = () => root.classList.add("window-inactive");
  const View = document.defaultView;
  View?.addEventListener("blur", onBlur);
  View?.addEventListener("focus", update);
  document.addEventListener("visibilitychange", update);
  update();
  return () => {
    View?.removeEventListener("blur", onBlur);
    View?.removeEventListener("focus", update);
    document.removeEventListener("visibilitychange", update);
  };
}
