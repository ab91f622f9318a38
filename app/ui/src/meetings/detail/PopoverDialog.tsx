// A modal editor panel placed beside a selection or the control that opened it.
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { CommandRegistry } from "../../shortcuts/CommandRegistry";
import { ModalShell } from "../../ui/ModalShell";
import { placePopover, type Rect } from "../../ui/Placement";
import "./PopoverDialog.css";

export interface PopoverDialogProps {
  anchor: Rect | (() => Rect | null);
  labelledBy?: string;
  ariaLabel?: string;
  registry: CommandRegistry | null;
  busy?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  onDismiss(): void;
  onEscape?(): void;
  className?: string;
  children: ReactNode;
}

export function PopoverDialog({ anchor, labelledBy, ariaLabel, registry, busy, initialFocus, onDismiss, onEscape, className, children }: PopoverDialogProps) {
  const panel = useRef<HTMLElement | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const anchorRef = useRef(anchor);
  anchorRef.current = anchor;

  const place = useCallback(() => {
    const element = panel.current;
    const current = anchorRef.current;
    const rect = typeof current === "function" ? current() : current;
    if (!element || !rect) return;
    setPosition(
      placePopover(rect, { width: element.offsetWidth, height: element.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }),
    );
  }, []);

  useLayoutEffect(() => {
    place();
    const element = panel.current;
    const observer = typeof ResizeObserver === "undefined" || !element ? null : new ResizeObserver(place);
    if (element) observer?.observe(element);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [place]);

  return (
    <ModalShell
      labelledBy={labelledBy}
      ariaLabel={ariaLabel}
      registry={registry}
      busy={busy}
      initialFocus={initialFocus}
      onDismiss={onDismiss}
      onEscape={onEscape}
      scrimClassName="popover-scrim"
      panelClassName={["popover-dialog", className].filter(Boolean).join(" ")}
      panelRef={panel}
      // Unplaced, the panel is only transparent: a hidden panel could not take the first
      // focus, which the modal gives as it opens, before the panel has been measured.
      panelProps={{
        style: { left: position?.left ?? 0, top: position?.top ?? 0, opacity: position ? undefined : 0, pointerEvents: position ? undefined : "none" },
      }}
    >
      {children}
    </ModalShell>
  );
}
