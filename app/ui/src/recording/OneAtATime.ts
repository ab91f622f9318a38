/**
 * A queue of asynchronous runs: each starts once the one before it has settled, whether it
 * succeeded or not, and the caller gets its own run's outcome.
 */
export function oneAtATime() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(run: () => Promise<T>): Promise<T> => {
    const next = tail.then(run, run);
    tail = next.catch(() => undefined);
    return next;
  };
}
