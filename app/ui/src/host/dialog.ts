import { invoke } from "./invoke";

/** Shows a native message dialog; resolves when it is closed. */
export const messageDialog = (
  message: string,
  options: { title: string; kind: "info" | "warning" | "error"; okLabel: string },
): Promise<void> => invoke("dialog.message", { message, ...options });
