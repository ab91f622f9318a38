import { invoke } from "./invoke";

/** What the shell knows of the system it runs on; null where it could not tell. */
export interface HostInfo {
  os: string | null;
  osVersion: string | null;
  kernel: string | null;
  architecture: string | null;
  cpu: string | null;
  /** Whether a window can be kept out of screen captures (never on X11). */
  contentProtection?: boolean;
}

export const hostInfo = (): Promise<HostInfo> => invoke<HostInfo>("host.info");
