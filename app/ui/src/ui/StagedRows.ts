import { useEffect, useState } from "react";
import { afterFirstPaint } from "./Frames";

/**
 * The rows to draw: at first only `first` of them, then (once that frame is painted) all. A
 * long list is then on the screen a whole layout sooner, and the rows below the window follow
 * before anyone can scroll to them. Without `first`, all rows at once.
 */
export function useStagedRows<T>(rows: readonly T[], first: number | undefined): readonly T[] {
  const [all, setAll] = useState(first === undefined);
  useEffect(() => {
    if (all) return;
    let live = true;
    void afterFirstPaint().then(() => live && setAll(true));
    return () => {
      live = false;
    };
  }, [all]);
  return all ? rows : rows.slice(0, first);
}
