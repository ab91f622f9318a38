import { invoke } from "./invoke";

/** What the shell knows of the system it runs on; null where it could not tell. */
export interface HostInfo {
  os: string | null;
  osVersion: string | null;
  kernel: string | null;
  architecture: string | null;
  cpu: string | null;
}

export const hostInfo = (): Promise<HostInfo> => invoke<HostInfo>("host.info");
