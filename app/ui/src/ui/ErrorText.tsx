import type { ReactNode } from "react";
import "./Text.css";

export function ErrorText({ as = "p", id, children }: { as?: "p" | "div" | "span"; id?: string; children: ReactNode }) {
  const Element = as;
  return (
    <Element id={id} className="ui-error-text" role="alert">
      {children}
    </Element>
  );
}
