// How the interaction log names an element: by its structure only (tag, role, test id,
// classes, position), never by its text, so the log holds no user content.

export interface ElementDescriptor {
  role: string | null;
  testId: string | null;
  tag: string;
  className: string;
  siblingIndex: number;
  key: string;
  groupKey: string;
}

export const INTERACTIVE_SELECTOR =
  "button,a,input,select,textarea,[role='button'],[role='link'],[role='checkbox'],[role='menuitem'],[tabindex]";

const DRAG_CLASS = /drag|range-input|titlebar/i;

const isElement = (value: unknown): value is Element =>
  typeof value === "object" && value !== null && (value as Node).nodeType === 1;

/** The element an event is about: a text node counts as its parent. */
export function elementOf(target: EventTarget | null): Element | null {
  if (isElement(target)) return target;
  const node = target as Node | null;
  return node && typeof node === "object" && "parentElement" in node ? node.parentElement : null;
}

function siblingIndex(element: Element): number {
  const parent = element.parentElement ?? element.parentNode;
  return parent ? Array.prototype.indexOf.call(parent.children, element) : 0;
}

const classText = (element: Element) => element.getAttribute("class") ?? "";

export function describeElement(element: Element | null): ElementDescriptor | null {
  if (element === null) return null;
  const role = element.getAttribute("role");
  const testId = element.getAttribute("data-testid");
  const tag = element.tagName.toLowerCase();
  const className = classText(element);
  const index = siblingIndex(element);
  const chain: Element[] = [];
  for (let at: Element | null = element; at !== null && chain.length < 4; at = at.parentElement) chain.unshift(at);
  const groupKey = chain
    .map((item) =>
      [item.tagName.toLowerCase(), item.getAttribute("role") ?? "", item.getAttribute("data-testid") ?? "", siblingIndex(item)].join("|"),
    )
    .join(">");
  return {
    role,
    testId,
    tag,
    className,
    siblingIndex: index,
    key: [tag, role ?? "", testId ?? "", className, index].join("|"),
    groupKey,
  };
}

/** The nearest interactive ancestor-or-self. */
export function interactiveElement(element: Element | null): Element | null {
  return element?.closest(INTERACTIVE_SELECTOR) ?? null;
}

export function isDragSurface(element: Element | null): boolean {
  if (element === null) return false;
  if (element.tagName.toLowerCase() === "input" && element.getAttribute("type")?.toLowerCase() === "range") return true;
  if (element.closest("[draggable]") !== null) return true;
  return DRAG_CLASS.test(classText(element));
}
