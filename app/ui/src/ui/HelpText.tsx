import type { ReactNode } from "react";
import "./Text.css";

export function HelpText({ as = "p", id, children }: { as?: "p" | "div" | "span"; id?: string; children: ReactNode }) {
  const Element = as;
  return (
    <Element id={id} className="ui-help-text">
      {children}
    </Element>
  );
}
