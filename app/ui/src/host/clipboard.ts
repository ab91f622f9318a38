import { invoke } from "./invoke";

export const writeClipboardText = (text: string): Promise<void> => invoke("clipboard.writeText", { text });
