import { invoke } from "./invoke";

export const exitApplication = (code: number): Promise<void> => invoke("process.exit", { code });

/** Starts the application again; rejects with the reason when it cannot. */
export const restartApplication = (): Promise<void> => invoke("process.restart");
