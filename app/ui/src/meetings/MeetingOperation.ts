let running = false;

/** Runs one user-facing meeting operation at a time for the whole window. */
export async function runMeetingOperation<T>(action: () => Promise<T>): Promise<T> {
  if (running) throw new Error("A meeting operation is already in progress. Wait for it to finish, then retry.");
  running = true;
  try {
    return await action();
  } finally {
    running = false;
  }
}

export const isMeetingOperationRunning = (): boolean => running;
