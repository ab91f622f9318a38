// A hidden page gets no frames: the wait is bounded.
const PAINT_WAIT_MS = 500;

/** Resolves once the next frame has been painted (or after a bounded wait). */
export function afterFirstPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, PAINT_WAIT_MS);
    if (typeof requestAnimationFrame !== "function") return;
    // The callback of the frame after the next runs once the next has been painted.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}
