// @vitest-environment jsdom
// The document's stack of modal dialogs: which one takes Escape, where Tab goes, where the
// focus returns and which overlay scope the command registry sees.
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandRegistry } from "../../src/shortcuts/CommandRegistry";
import { ModalStack } from "../../src/ui/ModalStack";

let stack: ModalStack;

function panel(...labels: string[]): HTMLElement {
  const element = document.createElement("div");
  element.tabIndex = -1;
  for (const label of labels) {
    const button = document.createElement("button");
    button.textContent = label;
    element.append(button);
  }
  document.body.append(element);
  return element;
}

function opener(label: string): HTMLButtonElement {
  const button = document.createElement("button");
  button.textContent = label;
  document.body.append(button);
  button.focus();
  return button;
}

const press = (key: string, shiftKey = false) =>
  document.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }));

function openModal(element: HTMLElement, options: { registry?: CommandRegistry; busy?: () => boolean } = {}) {
  const dismiss = vi.fn(() => stack.close(element));
  stack.open({
    panel: element,
    registry: options.registry ?? null,
    scope: "modal",
    dismiss,
    isBusy: options.busy ?? (() => false),
  });
  return dismiss;
}

afterEach(() => {
  document.body.replaceChildren();
});

describe("modal stack", () => {
  it("closes only the upper of two modals on Escape and returns focus into the lower one", () => {
    stack = new ModalStack(document);
    const start = opener("open lower");
    const lower = panel("lower one", "lower two");
    const dismissLower = openModal(lower);
    expect(document.activeElement).toBe(lower);
    const inner = lower.querySelectorAll("button")[1];
    inner.focus();
    const upper = panel("upper");
    const dismissUpper = openModal(upper);
    expect(stack.top()?.panel).toBe(upper);

    press("Escape");
    expect(dismissUpper).toHaveBeenCalledWith(true);
    expect(dismissLower).not.toHaveBeenCalled();
    expect(stack.size).toBe(1);
    expect(document.activeElement).toBe(inner);

    press("Escape");
    expect(stack.size).toBe(0);
    expect(document.activeElement).toBe(start);
  });

  it("ignores Escape while the top modal is busy", () => {
    stack = new ModalStack(document);
    let busy = true;
    const element = panel("ok");
    const dismiss = openModal(element, { busy: () => busy });
    press("Escape");
    expect(dismiss).not.toHaveBeenCalled();
    busy = false;
    press("Escape");
    expect(dismiss).toHaveBeenCalledTimes(1);
  });

  it("traps Tab at both ends and from outside the focusable elements", () => {
    stack = new ModalStack(document);
    const element = panel("first", "middle", "last");
    const disabled = document.createElement("button");
    disabled.disabled = true;
    element.append(disabled);
    openModal(element);
    const [first, middle, last] = element.querySelectorAll("button");

    // From the panel itself (not one of the focusable elements) Tab goes to the first.
    press("Tab");
    expect(document.activeElement).toBe(first);
    // In the middle the browser moves the focus on its own: the trap leaves the key alone.
    middle.focus();
    const inMiddle = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    document.dispatchEvent(inMiddle);
    expect(inMiddle.defaultPrevented).toBe(false);
    last.focus();
    press("Tab");
    expect(document.activeElement).toBe(first);
    press("Tab", true);
    expect(document.activeElement).toBe(last);
  });

  it("inserts a modal opened around an open one below it", () => {
    stack = new ModalStack(document);
    const outer = panel("outer");
    const inner = panel("inner");
    outer.append(inner);
    openModal(inner);
    openModal(outer);
    expect(stack.top()?.panel).toBe(inner);
  });

  it("gives each registry the scope and Escape of its top-most modal, and takes them back", () => {
    stack = new ModalStack(document);
    const registry = new CommandRegistry();
    const lower = panel("a");
    const dismissLower = openModal(lower, { registry });
    expect(registry.overlay).toBe("modal");
    expect(registry.activeScopes("meeting")).toEqual(["modal"]);

    const upper = panel("b");
    const dismissUpper = openModal(upper, { registry });
    registry.action("overlay.dismiss")!.run();
    expect(dismissUpper).toHaveBeenCalledWith(true);
    expect(dismissLower).not.toHaveBeenCalled();
    expect(registry.overlay).toBe("modal");

    // With a registry, Escape arrives as the command, not through the stack's own listener.
    press("Escape");
    expect(dismissLower).not.toHaveBeenCalled();
    registry.action("overlay.dismiss")!.run();
    expect(dismissLower).toHaveBeenCalledTimes(1);
    expect(registry.overlay).toBeNull();
    expect(registry.action("overlay.dismiss")).toBeNull();
  });
});
