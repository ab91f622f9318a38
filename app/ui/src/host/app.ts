import { invoke } from "./invoke";

export const getName = (): Promise<string> => invoke("app.name");
export const getVersion = (): Promise<string> => invoke("app.version");
export const getIdentifier = (): Promise<string> => invoke("app.identifier");
