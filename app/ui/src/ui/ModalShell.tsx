// A modal dialog: a scrim over the window, a panel that keeps the focus while it is the
// top modal, and one way to dismiss it (Escape, a press on the scrim) unless busy.
import { useLayoutEffect, useRef, type HTMLAttributes, type MouseEvent, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import type { Scope } from "../shortcuts/CommandTable";
import { modalStackFor } from "./ModalStack";
import "./ModalShell.css";

export interface ModalShellProps {
  children: ReactNode;
  labelledBy?: string;
  ariaLabel?: string;
  role?: string;
  onDismiss: () => void;
  onEscape?: () => void;
  dismissOn?: "mouseDown" | "click";
  registry?: CommandRegistry | null;
  scope?: Scope;
  initialFocus?: RefObject<HTMLElement | null>;
  busy?: boolean;
  panelAs?: "div" | "section" | "form";
  panelClassName?: string;
  scrimClassName?: string;
  panelProps?: HTMLAttributes<HTMLElement> & Record<string, unknown>;
  scrimProps?: HTMLAttributes<HTMLDivElement>;
  shouldDismissScrim?: (event: MouseEvent<HTMLDivElement>) => boolean;
  modal?: boolean;
  panelRef?: RefObject<HTMLElement | null>;
}

export function ModalShell({
  children,
  labelledBy,
  ariaLabel,
  role = "dialog",
  onDismiss,
  onEscape,
  dismissOn = "mouseDown",
  registry = null,
  scope = "modal",
  initialFocus,
  busy = false,
  panelAs = "div",
  panelClassName = "modal-panel",
  scrimClassName = "modal-scrim",
  panelProps,
  scrimProps,
  shouldDismissScrim,
  modal = true,
  panelRef,
}: ModalShellProps) {
  const panel = useRef<HTMLElement | null>(null);
  const latest = useRef({ onDismiss, onEscape, busy });
  latest.current = { onDismiss, onEscape, busy };

  useLayoutEffect(() => {
    const element = panel.current;
    if (!modal || !element) return;
    const stack = modalStackFor(element.ownerDocument);
    stack.open({
      panel: element,
      registry,
      scope,
      isBusy: () => latest.current.busy,
      dismiss: (keyboard) => (keyboard && latest.current.onEscape ? latest.current.onEscape() : latest.current.onDismiss()),
      initialFocus: () => initialFocus?.current ?? null,
    });
    return () => stack.close(element);
    // The entry lives as long as the panel; callbacks are read through `latest`.
  }, [modal, registry, scope]);

  const Panel = panelAs;
  const panelElement = (
    <Panel
      {...panelProps}
      ref={(element: HTMLElement | null) => {
        panel.current = element;
        if (panelRef) panelRef.current = element;
      }}
      className={`${panelClassName} ui-modal-shell`}
      role={role}
      aria-modal={modal ? true : undefined}
      aria-labelledby={labelledBy}
      aria-label={labelledBy ? undefined : ariaLabel}
      tabIndex={(panelProps?.tabIndex as number | undefined) ?? -1}
    >
      {children}
    </Panel>
  );
  if (!modal) return panelElement;

  const scrimPress = (event: MouseEvent<HTMLDivElement>) => {
    const accepted = shouldDismissScrim ? shouldDismissScrim(event) : event.target === event.currentTarget;
    const element = panel.current;
    if (!accepted || !element) return;
    const stack = modalStackFor(element.ownerDocument);
    if (stack.isTop(element)) stack.dismissTop(false);
  };
  return createPortal(
    <div
      {...scrimProps}
      className={scrimClassName}
      onMouseDown={dismissOn === "mouseDown" ? scrimPress : undefined}
      onClick={dismissOn === "click" ? scrimPress : undefined}
    >
      {panelElement}
    </div>,
    document.body,
  );
}
