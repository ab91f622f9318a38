// A job that many events ask for (reloading the library lists after each change) runs at
// most once at a time with at most one more run waiting: a burst of requests costs two
// runs instead of one each, all answered by a run that started after they were made.

/** Returns a function that asks for a run; its promise settles with a run begun after the ask. */
export function coalescedRuns(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let waiting: Promise<void> | null = null;
  const start = (): Promise<void> => {
    const current = run().finally(() => {
      if (running === current) running = null;
    });
    running = current;
    return current;
  };
  return () => {
    if (running === null) return start();
    waiting ??= running
      .catch(() => undefined)
      .then(() => {
        waiting = null;
        return start();
      });
    return waiting;
  };
}
