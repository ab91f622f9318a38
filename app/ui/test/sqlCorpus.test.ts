// The SQL corpus the shell's tests run too (tests/app/sql-corpus.json): the fake host's
// SQL service must give the same results and error texts as the shell's.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { FakeHost } from "./fakeHost/FakeHost";

interface Step {
  call: "execute" | "select";
  query: string;
  values?: unknown;
  result?: unknown;
  error?: string;
}

const corpus = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../tests/app/sql-corpus.json"), "utf8"),
) as { cases: Array<{ name: string; steps: Step[] }> };

// The library is the one database a page may open: each case has a host (and a library) of its own.
describe("SQL corpus", () => {
  corpus.cases.forEach((item) => {
    it(item.name, async () => {
      const host = new FakeHost();
      try {
        const db = `sqlite:${join(host.bases.appData, "tolvek.db")}`;
        await host.invoke("main", "sql.load", { db });
        for (const step of item.steps) {
          const args: Record<string, unknown> = { db, query: step.query };
          if (step.values !== undefined) args.values = step.values;
          const outcome = host.invoke("main", `sql.${step.call}`, args);
          if (step.error !== undefined) await expect(outcome, step.query).rejects.toBe(step.error);
          else expect(await outcome, step.query).toEqual(step.result);
        }
      } finally {
        host.dispose();
      }
    });
  });
});
