// A window's interaction log: the capture on its document feeding its own file.
import { revealItemInDir } from "../host/opener";
import { startInteractionCapture } from "./InteractionCapture";
import { createInteractionLogWriter, type InteractionLogWriter, type WriterStatus } from "./InteractionLogWriter";

export interface InteractionLog {
  capture: {
    recordScreenChange(screen: string): void;
    flush(): Promise<void>;
    dispose(): Promise<void>;
  };
  writer: InteractionLogWriter;
  status(): WriterStatus;
  setEnabled(enabled: boolean): void;
  flush(): Promise<void>;
  dispose(): Promise<void>;
}

declare global {
  // Left on the page for a look from the web inspector.
  var __tolvekInteractionLog: InteractionLog | undefined;
}

export function createInteractionLog(
  windowLabel: string,
  screen: () => string,
  document: Document = globalThis.document,
): InteractionLog {
  const writer = createInteractionLogWriter(windowLabel);
  const capture = startInteractionCapture(document, windowLabel, screen, (record) => writer.append(record));
  let disposing: Promise<void> | null = null;
  const dispose = () => {
    disposing ??= (async () => {
      capture.dispose();
      if (globalThis.__tolvekInteractionLog === log) delete globalThis.__tolvekInteractionLog;
      await writer.close();
    })();
    return disposing;
  };
  const log: InteractionLog = {
    capture: { recordScreenChange: capture.recordScreenChange, flush: () => writer.flush(), dispose },
    writer,
    status: () => writer.status,
    setEnabled: (enabled) => writer.setEnabled(enabled),
    flush: () => writer.flush(),
    dispose,
  };
  globalThis.__tolvekInteractionLog = log;
  return log;
}

/** Whether "Reveal interaction log" can act: only while the writer has its file. */
export const canRevealInteractionLog = (log: InteractionLog | null | undefined) =>
  log != null && log.status() === "ready" && log.writer.path !== null;

/** Writes out what is queued, then shows the file in the file manager. */
export async function revealInteractionLog(log: InteractionLog): Promise<void> {
  await log.flush();
  const path = log.writer.path;
  if (path !== null) await revealItemInDir(path);
}
