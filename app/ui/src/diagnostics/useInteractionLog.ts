import { useEffect, useRef, useState } from "react";
import { createInteractionLog, type InteractionLog } from "./InteractionLog";
import { followInteractionLogSetting } from "./InteractionLogSetting";

/**
 * The interaction log of the window whose page mounts this: created at mount, disposed
 * when the page goes away. `screen` is what the window shows now; the main window's
 * changes of it are logged too.
 */
export function useInteractionLog(windowLabel: string, screen: string): InteractionLog | null {
  const current = useRef(screen);
  current.current = screen;
  const [log, setLog] = useState<InteractionLog | null>(null);

  useEffect(() => {
    const created = createInteractionLog(windowLabel, () => current.current);
    const stopFollowing = followInteractionLogSetting(created, windowLabel);
    setLog(created);
    return () => {
      stopFollowing();
      void created.dispose();
    };
  }, [windowLabel]);

  useEffect(() => {
    if (windowLabel === "main") log?.capture.recordScreenChange(screen);
  }, [log, windowLabel, screen]);

  return log;
}
