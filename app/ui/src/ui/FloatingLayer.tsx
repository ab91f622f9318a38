// A menu or list anchored to a control, drawn at the end of the document so nothing clips
// it; it flips above its anchor when there is no room below.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type HTMLAttributes, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { focusableInPage, focusQuietly } from "./Focusable";
import { placeFloating, rectOf } from "./Placement";
import "./FloatingLayer.css";

export type DismissReason = "outside-pointer" | "escape";

export interface FloatingLayerProps extends Omit<HTMLAttributes<HTMLDivElement>, "children"> {
  open: boolean;
  anchor: HTMLElement | null;
  align?: "start" | "end";
  gap?: number;
  viewportPadding?: number;
  matchAnchorWidth?: boolean;
  dismissOnEscape?: boolean;
  onDismiss?: (reason: DismissReason) => void;
  children: ReactNode;
}

/** Open layers and their anchors, to recognise a layer opened from inside another. */
const openLayers = new Map<HTMLElement, HTMLElement>();

export function FloatingLayer({
  open,
  anchor,
  align = "start",
  gap = 4,
  viewportPadding = 8,
  matchAnchorWidth = false,
  dismissOnEscape = true,
  onDismiss,
  children,
  className,
  style,
  ...rest
}: FloatingLayerProps) {
  const layer = useRef<HTMLDivElement | null>(null);
  const [position, setPosition] = useState<{ top: number; left: number; maxHeight: number; width?: number } | null>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  const place = useCallback(() => {
    const element = layer.current;
    if (!element || !anchor) return;
    const box = rectOf(anchor);
    const width = matchAnchorWidth ? box.right - box.left : element.offsetWidth;
    const placed = placeFloating({
      anchor: box,
      layer: { width, height: element.scrollHeight },
      viewport: { width: window.innerWidth, height: window.innerHeight },
      align,
      gap,
      padding: viewportPadding,
    });
    setPosition({ top: placed.top, left: placed.left, maxHeight: placed.maxHeight, ...(matchAnchorWidth ? { width } : {}) });
  }, [anchor, align, gap, viewportPadding, matchAnchorWidth]);

  useLayoutEffect(() => {
    if (!open) {
      setPosition(null);
      return;
    }
    place();
  }, [open, place]);

  useEffect(() => {
    const element = layer.current;
    if (!open || !element || !anchor) return;
    openLayers.set(element, anchor);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => place());
    observer?.observe(element);
    observer?.observe(anchor);
    const inNestedLayer = (target: Node) => {
      for (const [other, otherAnchor] of openLayers) {
        if (other !== element && other.contains(target) && element.contains(otherAnchor)) return true;
      }
      return false;
    };
    const onPointerDown = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node;
      if (anchor.contains(target) || element.contains(target) || inNestedLayer(target)) return;
      dismiss.current?.("outside-pointer");
      setTimeout(() => {
        const active = document.activeElement;
        if (!active || active === document.body || !active.isConnected || element.contains(active)) focusQuietly(anchor);
      }, 0);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && dismissOnEscape && (element.contains(event.target as Node) || anchor.contains(event.target as Node))) {
        event.preventDefault();
        event.stopPropagation();
        dismiss.current?.("escape");
        focusQuietly(anchor);
        return;
      }
      if (event.key !== "Tab") return;
      const inside = focusableInPage(element);
      if (!event.shiftKey && event.target === anchor && inside.length > 0) {
        event.preventDefault();
        focusQuietly(inside[0]);
      } else if (event.shiftKey && event.target === inside[0]) {
        event.preventDefault();
        focusQuietly(anchor);
      } else if (!event.shiftKey && event.target === inside[inside.length - 1]) {
        const page = focusableInPage(document.body).filter((candidate) => !element.contains(candidate));
        const next = page[page.indexOf(anchor) + 1];
        if (next) {
          event.preventDefault();
          focusQuietly(next);
        }
      }
    };
    document.addEventListener("mousedown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      openLayers.delete(element);
      observer?.disconnect();
      document.removeEventListener("mousedown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, anchor, place, dismissOnEscape]);

  if (!open) return null;
  return createPortal(
    <div
      {...rest}
      ref={layer}
      className={["floating-layer", className].filter(Boolean).join(" ")}
      style={{
        ...style,
        top: position?.top ?? 0,
        left: position?.left ?? 0,
        maxHeight: position?.maxHeight,
        width: position?.width ?? style?.width,
        visibility: position ? "visible" : "hidden",
      }}
    >
      {children}
    </div>,
    document.body,
  );
}
