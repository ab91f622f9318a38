import type { ReactNode } from "react";
import "./SettingsRow.css";

export function SettingsCard({
  headingId,
  tone = "default",
  className,
  children,
}: {
  headingId?: string;
  tone?: "default" | "stack";
  className?: string;
  children: ReactNode;
}) {
  return (
    <div
      role="group"
      aria-labelledby={headingId}
      className={["settings-card", className].filter(Boolean).join(" ")}
      {...(tone === "stack" ? { "data-tone": "stack" } : {})}
    >
      {children}
    </div>
  );
}
