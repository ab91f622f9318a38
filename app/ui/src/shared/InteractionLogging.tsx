import type { ReactElement } from "react";
import { useInteractionLog } from "../diagnostics/useInteractionLog";

/** Registers the window with the interaction log while mounted. */
export function InteractionLogging({ windowLabel, screen }: { windowLabel: string; screen: string }) {
  useInteractionLog(windowLabel, screen);
  return null;
}

/** A small window's page: its view, and while `logInteractions` holds, its own interaction log. */
export function loggedPage(windowLabel: string, View: () => ReactElement | null) {
  return function LoggedPage({ logInteractions = true }: { logInteractions?: boolean }) {
    return (
      <>
        {logInteractions && <InteractionLogging windowLabel={windowLabel} screen={windowLabel} />}
        <View />
      </>
    );
  };
}
