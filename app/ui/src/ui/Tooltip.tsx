// A short label beside a control, with the control's shortcut when it has one.
import { cloneElement, useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { Keycap } from "../shortcuts/Keycap";
import { useBinding } from "../shortcuts/ShortcutContext";
import { placeTooltip, rectOf, type TooltipSide } from "./Placement";
import "./Tooltip.css";

export interface TooltipProps {
  label: string;
  action?: string;
  placement?: TooltipSide;
  align?: "start" | "end";
  children: ReactElement<Record<string, unknown>>;
}

const SHOW_DELAY_MS = 400;

export function Tooltip({ label, action, placement = "above", align, children }: TooltipProps) {
  const id = useId();
  const chord = useBinding(action);
  const [shown, setShown] = useState(false);
  const [visible, setVisible] = useState(false);
  const [side, setSide] = useState<TooltipSide>(placement);
  const [style, setStyle] = useState<{ top: number; left: number; maxWidth?: number; arrow?: number } | null>(null);
  const anchor = useRef<HTMLElement | null>(null);
  const tip = useRef<HTMLDivElement | null>(null);

  const place = useCallback(() => {
    const child = anchor.current;
    const element = tip.current;
    if (!child || !element) return;
    const size = { width: element.offsetWidth, height: element.offsetHeight };
    const viewport = { width: window.innerWidth, height: window.innerHeight };
    const placed = placeTooltip({ child: rectOf(child), tip: size, viewport, placement, align });
    setSide(placed.side);
    setStyle({ top: placed.top, left: placed.left, maxWidth: placed.maxWidth, arrow: placed.arrowLeft });
  }, [placement, align]);

  useLayoutEffect(() => {
    if (shown) place();
  }, [shown, side, place, label]);

  useEffect(() => {
    if (!shown) {
      setVisible(false);
      return;
    }
    const timer = setTimeout(() => setVisible(true), SHOW_DELAY_MS);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [shown, place]);

  const props = children.props as Record<string, ((event: never) => void) | undefined | string>;
  const call = (name: string, event: unknown) => (props[name] as ((event: unknown) => void) | undefined)?.(event);
  const describedBy = [props["aria-describedby"], id].filter(Boolean).join(" ");
  const child = cloneElement(children, {
    "aria-describedby": describedBy,
    ref: (element: HTMLElement | null) => {
      anchor.current = element;
      const original = (children as unknown as { props: { ref?: unknown } }).props.ref;
      if (typeof original === "function") original(element);
      else if (original && typeof original === "object") (original as { current: unknown }).current = element;
    },
    onMouseEnter: (event: unknown) => {
      setShown(true);
      call("onMouseEnter", event);
    },
    onMouseLeave: (event: unknown) => {
      setShown(false);
      call("onMouseLeave", event);
    },
    onFocus: (event: unknown) => {
      setShown(true);
      call("onFocus", event);
    },
    onBlur: (event: { relatedTarget: EventTarget | null }) => {
      if (!(event.relatedTarget instanceof Node) || !anchor.current?.contains(event.relatedTarget)) setShown(false);
      call("onBlur", event);
    },
    onClickCapture: (event: unknown) => {
      setShown(false);
      call("onClickCapture", event);
    },
  });

  const classes = ["tip", "tooltip-tip", `tooltip-${side}`];
  if (visible) classes.push("tooltip-tip-shown");
  return (
    <>
      {child}
      {shown &&
        createPortal(
        <div
          ref={tip}
          id={id}
          role="tooltip"
          className={classes.join(" ")}
          style={
            style
              ? ({
                  top: style.top,
                  left: style.left,
                  maxWidth: style.maxWidth,
                  "--tooltip-arrow-left": `${style.arrow ?? 12}px`,
                } as React.CSSProperties)
              : undefined
          }
        >
          {label}
          {chord ? (
            <>
              {" "}
              <Keycap chord={chord} size="small" />
            </>
          ) : null}
        </div>,
        document.body,
      )}
    </>
  );
}
