import type { ReactNode } from "react";
import "./Text.css";

export function Notice({
  tone = "warning",
  role = "status",
  action,
  children,
}: {
  tone?: "warning" | "info";
  role?: string;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className={`ui-notice ui-notice-${tone}`} role={role}>
      <div className="ui-notice-content">{children}</div>
      {action}
    </div>
  );
}
