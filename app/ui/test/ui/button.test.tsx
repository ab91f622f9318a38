// @vitest-environment jsdom
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Button, type ButtonVariant } from "../../src/ui/Button";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
});

function renderInForm(button: React.ReactElement): { submits: () => number } {
  host = document.createElement("div");
  document.body.append(host);
  let submitted = 0;
  root = createRoot(host);
  act(() =>
    root!.render(
      <form
        onSubmit={(event) => {
          event.preventDefault();
          submitted += 1;
        }}
      >
        {button}
      </form>,
    ),
  );
  return { submits: () => submitted };
}

describe("Button", () => {
  // Buttons sit inside forms (the upgrade window, the dictionary editor): only the one
  // asked to submit may do so, whatever its face, and focus code reaches the element.
  const variants: ButtonVariant[] = ["default", "primary", "ghost", "destructive", "framed", "framed-primary", "bare"];
  it.each(variants)("of face %s submits its form only when asked and hands its element to a ref", (variant) => {
    for (const type of [undefined, "submit"] as const) {
      const ref = createRef<HTMLButtonElement>();
      const form = renderInForm(
        <Button ref={ref} variant={variant} className="caller" {...(type ? { type } : {})}>
          Go
        </Button>,
      );
      expect(ref.current).toBeInstanceOf(HTMLButtonElement);
      expect(ref.current?.classList.contains("caller")).toBe(true);
      act(() => ref.current?.click());
      expect(form.submits()).toBe(type === "submit" ? 1 : 0);
      act(() => root?.unmount());
      host?.remove();
    }
  });

  it("of the bare face draws nothing of its own, so its caller's class alone decides its look", () => {
    const ref = createRef<HTMLButtonElement>();
    renderInForm(<Button ref={ref} variant="bare" className="sidebar-item" />);
    expect(ref.current?.className).toBe("sidebar-item");
    act(() => root?.unmount());
    renderInForm(<Button ref={ref} variant="bare" />);
    expect(ref.current?.hasAttribute("class")).toBe(false);
  });
});
