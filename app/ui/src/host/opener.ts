import { invoke } from "./invoke";

/** Opens a link with the system's handler, or with the named application. */
export const openUrl = (url: string, application?: string): Promise<void> =>
  invoke("opener.openUrl", application === undefined ? { url } : { url, with: application });

/** Shows files or folders in the file manager. */
export const revealItemInDir = (path: string | readonly string[]): Promise<void> =>
  invoke("opener.revealItemInDir", typeof path === "string" ? { path } : { paths: [...path] });
