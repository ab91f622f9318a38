import { describe, expect, it } from "vitest";
import { coalescedRuns } from "../../src/shared/coalescedRuns";

// A run that stays open until the test ends it, recording when it began.
function controlledRuns() {
  const runs: Array<{ finish(): void; fail(): void }> = [];
  const run = () =>
    new Promise<void>((resolve, reject) => {
      runs.push({ finish: resolve, fail: () => reject(new Error("failed")) });
    });
  return { runs, run };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("coalescedRuns", () => {
  it("runs a burst of asks as the running job and one more, answering each with a later run", async () => {
    const { runs, run } = controlledRuns();
    const ask = coalescedRuns(run);
    const answered: string[] = [];
    const first = ask().then(() => answered.push("first"));
    const later = [ask(), ask(), ask()].map((promise, index) => promise.then(() => answered.push(`later ${index}`)));
    expect(runs).toHaveLength(1);
    runs[0].finish();
    await settle();
    expect(answered).toEqual(["first"]);
    expect(runs).toHaveLength(2);
    runs[1].finish();
    await Promise.all([first, ...later]);
    expect(answered).toEqual(["first", "later 0", "later 1", "later 2"]);
    expect(runs).toHaveLength(2);
  });

  it("starts afresh once idle, and a failed run neither blocks the waiting one nor the next asks", async () => {
    const { runs, run } = controlledRuns();
    const ask = coalescedRuns(run);
    const failing = ask();
    const waiting = ask();
    runs[0].fail();
    await expect(failing).rejects.toThrow("failed");
    await settle();
    expect(runs).toHaveLength(2);
    runs[1].finish();
    await waiting;
    const next = ask();
    expect(runs).toHaveLength(3);
    runs[2].finish();
    await next;
  });
});
