import { invoke } from "../host/invoke";

/** The shell's folder picker, starting at `start`; access is granted to the folder and all below it. Null when cancelled. */
export const openDirectoryDialog = (start: string): Promise<string | null> =>
  invoke<string | null>("dialog.open", { directory: true, multiple: false, recursive: true, defaultPath: start });
