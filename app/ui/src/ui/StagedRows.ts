import { useEffect, useState } from "react";

// A hidden page gets no frames: the wait for one is bounded.
const FRAME_WAIT_MS = 500;

/**
 * The rows to draw: at first only `first` of them, then (from the frame after the first one
 * on) all. A long list is then on the screen a whole layout sooner, and the rows below the
 * window follow before anyone can scroll to them. Without `first`, all rows at once.
 */
export function useStagedRows<T>(rows: readonly T[], first: number | undefined): readonly T[] {
  const [all, setAll] = useState(first === undefined);
  useEffect(() => {
    if (all) return;
    const done = () => setAll(true);
    const timer = setTimeout(done, FRAME_WAIT_MS);
    // A task queued in a frame's callback runs once that frame has been drawn.
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => setTimeout(done, 0)) : null;
    return () => {
      clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [all]);
  return all || first === undefined ? rows : rows.slice(0, first);
}
