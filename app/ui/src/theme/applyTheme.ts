import type { Theme } from "../settings/Settings";

/** "system" follows the system's appearance; "light" and "dark" are fixed. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
}
