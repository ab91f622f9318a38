import type { ReactNode } from "react";
import "./Text.css";

export function EmptyState({ context = "page", message, action }: { context?: string; message: ReactNode; action?: ReactNode }) {
  if (context === "page") {
    return (
      <div className="empty-state empty-state-page">
        <p>{message}</p>
        {action}
      </div>
    );
  }
  return (
    <li className={`empty-state empty-state-${context}`}>
      {message}
      {action}
    </li>
  );
}
