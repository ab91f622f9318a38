// The access table the shell's tests check (tests/app/capability-table.json), row for row
// against the fake host: same verdicts, same refusal texts, same settled values.
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import { FakeHost } from "./fakeHost/FakeHost";
import { matchesPath } from "./fakeHost/ScopeMatcher";

interface Case {
  name: string;
  window: string;
  command: string;
  args: Record<string, unknown>;
  refusal?: string;
  resolved?: unknown;
}

const table = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../tests/app/capability-table.json"), "utf8"),
);
const host = new FakeHost({ windows: table.windows });
afterAll(() => host.dispose());

function substitute(value: unknown, command = "", window = ""): unknown {
  if (typeof value === "string") {
    return value
      .replaceAll("$DOCUMENT", host.bases.document)
      .replaceAll("$APPDATA", host.bases.appData)
      .replaceAll("$HOME", host.bases.home)
      .replaceAll("$COMMAND", command)
      .replaceAll("$WINDOW", window);
  }
  if (Array.isArray(value)) return value.map((item) => substitute(item, command, window));
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, substitute(item, command, window)]));
  }
  return value;
}

const path = (value: string) => substitute(value) as string;
for (const dir of table.fixture.dirs) mkdirSync(path(dir), { recursive: true });
for (const file of table.fixture.files) writeFileSync(path(file), "x\n");
for (const link of table.fixture.symlinks) symlinkSync(path(link.target), path(link.path));

const cases: Case[] = [];
for (const group of table.grants) {
  for (const command of group.commands as string[]) {
    for (const window of table.windows as string[]) {
      cases.push({
        name: group.name,
        window,
        command,
        args: substitute(group.args) as Record<string, unknown>,
        refusal: group.allowedFor.includes(window) ? undefined : `command ${command} not allowed for window ${window}`,
      });
    }
  }
}
for (const row of table.rows) {
  for (const window of row.windows as string[]) {
    cases.push({
      name: row.name,
      window,
      command: row.command,
      args: substitute(row.args) as Record<string, unknown>,
      refusal: row.refused === undefined ? undefined : (substitute(row.refused, row.command, window) as string),
      resolved: row.resolved === undefined ? undefined : substitute(row.resolved),
    });
  }
}

describe("capability table", () => {
  it.each(cases.map((item) => [`${item.name}: ${item.window} ${item.command}`, item] as const))("%s", (_, item) => {
    const result = host.checker.check(item.window, item.command, item.args);
    if (item.refusal !== undefined) {
      expect(result.refusal).toBe(item.refusal);
      expect(result.resolved).toEqual({});
    } else {
      expect(result.refusal).toBeUndefined();
      if (item.resolved !== undefined) expect(result.resolved).toEqual(item.resolved);
    }
  });

  it("refused calls fail with the refusal text through the host", async () => {
    for (const item of cases.filter((c) => c.refusal !== undefined)) {
      await expect(host.invoke(item.window, item.command, item.args)).rejects.toBe(item.refusal);
    }
  });

  const globs = table.globs as Array<{ pattern: string; path: string; matches: boolean }>;
  it.each(globs)("pattern $pattern against $path: $matches", ({ pattern, path: target, matches }) => {
    expect(matchesPath(pattern, target)).toBe(matches);
  });

  it("a picked folder joins the shared file scope, taken literally", () => {
    const picked = `${host.bases.home}/Exports [*]`;
    mkdirSync(picked, { recursive: true });
    const note = `${picked}/meeting.md`;
    expect(host.checker.check("widget", "fs.writeTextFile", { path: note }).refusal).toBe(`forbidden path: ${note}`);
    host.checker.grantPath(picked, true);
    expect(host.checker.check("widget", "fs.writeTextFile", { path: note }).refusal).toBeUndefined();
    expect(host.checker.check("main", "fs.writeTextFile", { path: `${host.bases.home}/Exports [x]/a.md` }).refusal).toBe(
      `forbidden path: ${host.bases.home}/Exports [x]/a.md`,
    );
    expect(host.checker.check("main", "opener.openPath", { path: note }).refusal).toBe(`forbidden path: ${note}`);
  });
});
