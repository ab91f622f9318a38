import type { ReactNode } from "react";
import type { StatusTagState } from "./StatusTagState";
import "./StatusTag.css";

export interface StatusTagProps {
  state: StatusTagState;
  children?: ReactNode;
  fraction?: number;
  compactLabel?: string;
  accessibleLabel?: string;
  className?: string;
}

/** The drawn part of the processing ring: the fraction clamped to 0..1, 0 when not a number. */
export const ringFraction = (fraction: number | undefined): number =>
  typeof fraction === "number" && Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;

function Glyph({ state, fraction }: { state: StatusTagState; fraction?: number }) {
  const common = { stroke: "currentColor", strokeWidth: 1.4, fill: "none", strokeLinecap: "round" as const };
  let drawing: ReactNode;
  switch (state) {
    case "recording":
      drawing = <circle className="status-tag-pulse" cx="6" cy="6" r="3.2" fill="currentColor" />;
      break;
    case "paused":
      drawing = <path d="M4.5 3.5v5M7.5 3.5v5" {...common} />;
      break;
    case "processing": {
      const r = 4.2;
      const length = 2 * Math.PI * r;
      const drawn = ringFraction(fraction) * length;
      drawing = (
        <circle
          cx="6"
          cy="6"
          r={r}
          {...common}
          strokeDasharray={`${drawn} ${length}`}
          transform="rotate(-90 6 6)"
          data-fraction={ringFraction(fraction)}
        />
      );
      break;
    }
    case "ready":
      drawing = <path d="M3 6.3l2 2 4-4.6" {...common} />;
      break;
    case "attention":
      drawing = <path d="M5 2.8a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3M2 10c.3-1.7 1.4-2.6 3-2.6s2.7.9 3 2.6M9.5 3v3M8 4.5h3" {...common} />;
      break;
    case "failed":
      drawing = (
        <>
          <circle cx="6" cy="6" r="4.6" fill="currentColor" />
          <path d="M6 3.6v3M6 8.4v.1" stroke="var(--surface)" strokeWidth={1.4} strokeLinecap="round" />
        </>
      );
      break;
    case "discarded":
      drawing = <path d="M2.8 3.8h6.4M4.8 3.8V2.8h2.4v1M3.6 3.8l.5 5.7h3.8l.5-5.7" {...common} />;
      break;
    default:
      drawing = <circle cx="6" cy="6" r="3.6" {...common} />;
  }
  return (
    <svg className="status-tag-glyph" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      {drawing}
    </svg>
  );
}

export function StatusTag({ state, children, fraction, compactLabel, accessibleLabel, className }: StatusTagProps) {
  const classes = ["status-tag", `status-tag-${state}`];
  if (compactLabel !== undefined) classes.push("status-tag-has-compact-label");
  if (className) classes.push(className);
  return (
    <span className={classes.join(" ")} {...(accessibleLabel ? { role: "img", "aria-label": accessibleLabel } : {})}>
      <Glyph state={state} fraction={fraction} />
      <span className="status-tag-label">{children}</span>
      {compactLabel !== undefined ? (
        <span className="status-tag-compact" aria-hidden="true">
          {compactLabel}
        </span>
      ) : null}
    </span>
  );
}
