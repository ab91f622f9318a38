import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import "./base.css";

/** Renders a window's page into its empty `root` element. */
export function mountPage(Page: ComponentType): void {
  const root = document.getElementById("root");
  if (!root) throw new Error("the page has no root element");
  createRoot(root).render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
}
