import { invoke } from "./invoke";

export const appDataDir = (): Promise<string> => invoke<string>("path.resolveDirectory", { directory: "appData" });
export const documentDir = (): Promise<string> => invoke<string>("path.resolveDirectory", { directory: "document" });
export const homeDir = (): Promise<string> => invoke<string>("path.resolveDirectory", { directory: "home" });

export const join = (...paths: string[]): Promise<string> => invoke<string>("path.join", { paths });
export const dirname = (path: string): Promise<string> => invoke<string>("path.dirname", { path });
export const basename = (path: string): Promise<string> => invoke<string>("path.basename", { path });
