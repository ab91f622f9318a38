import { useInteractionLog } from "../diagnostics/useInteractionLog";

/** Registers the window with the interaction log while mounted. */
export function InteractionLogging({ windowLabel, screen }: { windowLabel: string; screen: string }) {
  useInteractionLog(windowLabel, screen);
  return null;
}
