// The lint rule that keeps the pages' modules free of import circles, on small trees of
// modules written for each case, and in the project's lint configuration.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { afterEach, describe, expect, it } from "vitest";
import noImportCircles, { chainBack } from "../../lint/noImportCircles.js";

let folder: string | null = null;

afterEach(() => {
  if (folder !== null) rmSync(folder, { recursive: true, force: true });
  folder = null;
});

/** Writes the modules and lints them all; answers each file's findings as "line: chain". */
async function lintTree(files: Record<string, string>): Promise<Record<string, string[]>> {
  folder = mkdtempSync(join(tmpdir(), "tolvek-circles-"));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, name)), { recursive: true });
    writeFileSync(join(folder, name), text);
  }
  const eslint = new ESLint({
    cwd: folder,
    overrideConfigFile: true,
    overrideConfig: [
      {
        files: ["**/*.ts", "**/*.tsx"],
        languageOptions: { parser: tseslint.parser },
        plugins: { tolvek: { rules: { "no-import-circles": noImportCircles } } },
        rules: { "tolvek/no-import-circles": "error" },
      },
    ],
  });
  const results = await eslint.lintFiles(["."]);
  const found: Record<string, string[]> = {};
  for (const result of results) {
    const name = result.filePath.slice(folder.length + 1);
    const messages = result.messages.map((message) => {
      expect(message.ruleId).toBe("tolvek/no-import-circles");
      return `${message.line}: ${message.message.replace(/^Import circle: (.*)\. Move .*$/, "$1")}`;
    });
    if (messages.length > 0) found[name] = messages;
  }
  return found;
}

describe("no-import-circles", () => {
  it("reports a circle at every import that leads back, whatever the kind of import", async () => {
    const cases: Array<{ name: string; files: Record<string, string>; found: Record<string, string[]> }> = [
      {
        name: "a type imported back, as the runtime's helpers did",
        files: {
          "Runtime.ts": 'import { helper } from "./Helper";\nexport class Runtime { run() { helper(this); } }\n',
          "Helper.ts": 'import type { Runtime } from "./Runtime";\nexport function helper(_runtime: Runtime) {}\n',
        },
        found: {
          "Helper.ts": ["1: Helper.ts → Runtime.ts → Helper.ts"],
          "Runtime.ts": ["1: Runtime.ts → Helper.ts → Runtime.ts"],
        },
      },
      {
        name: "a ring of three through a re-export, a folder's index and a lazy import",
        files: {
          "a/A.ts": 'export * from "../b";\n',
          "b/index.ts": 'export { c } from "../c/C.tsx";\n',
          "c/C.tsx": 'export const c = 1;\nexport const later = () => import("../a/A");\n',
        },
        found: {
          "a/A.ts": ["1: a/A.ts → b/index.ts → c/C.tsx → a/A.ts"],
          "b/index.ts": ["1: b/index.ts → c/C.tsx → a/A.ts → b/index.ts"],
          "c/C.tsx": ["2: c/C.tsx → a/A.ts → b/index.ts → c/C.tsx"],
        },
      },
      {
        name: "the shortest way round is named",
        files: {
          "A.ts": 'import "./B";\nimport "./C";\n',
          "B.ts": 'import "./C";\n',
          "C.ts": 'import "./A";\n',
        },
        found: {
          "A.ts": ["1: A.ts → B.ts → C.ts → A.ts", "2: A.ts → C.ts → A.ts"],
          "B.ts": ["1: B.ts → C.ts → A.ts → B.ts"],
          "C.ts": ["1: C.ts → A.ts → C.ts"],
        },
      },
      {
        name: "layers without a ring: a diamond, packages, style sheets and a shared type below both",
        files: {
          "Top.ts": 'import { left } from "./Left";\nimport { right } from "./Right";\nimport "./Top.css";\nexport const top = [left, right];\n',
          "Left.ts": 'import type { Shape } from "./Shape";\nimport { useState } from "react";\nexport const left: Shape = { useState };\n',
          "Right.ts": 'import type { Shape } from "./Shape";\nexport const right: Shape = {};\n',
          "Shape.ts": "export interface Shape { useState?: unknown }\n// import { top } from \"./Top\";\nexport const text = 'from \"./Top\"';\n",
          "Top.css": "",
        },
        found: {},
      },
    ];
    for (const { name, files, found } of cases) {
      expect(await lintTree(files), name).toEqual(found);
      rmSync(folder!, { recursive: true, force: true });
      folder = null;
    }
  });

  it("stops searching where a module is known not to lead back", () => {
    const graph: Record<string, string[]> = { a: ["b"], b: ["c", "d"], c: ["d"], d: [], e: ["d", "a"] };
    const asked: string[] = [];
    const importsOf = (file: string) => {
      asked.push(file);
      return graph[file] ?? [];
    };
    const dead = new Set<string>();
    expect(chainBack("b", "a", importsOf, dead)).toBeNull();
    expect([...dead].sort()).toEqual(["b", "c", "d"]);
    asked.length = 0;
    expect(chainBack("e", "a", importsOf, dead)).toEqual(["e", "a"]);
    expect(asked).toEqual(["e"]);
  });

  it("is on for every module of the pages", async () => {
    const eslint = new ESLint({ cwd: resolve(__dirname, "../..") });
    for (const file of ["src/recording/RecordingRuntime.ts", "src/main/AppShell.tsx", "src/main/MainPage.test.tsx"]) {
      const config = await eslint.calculateConfigForFile(file);
      expect(config?.rules?.["tolvek/no-import-circles"], file).toEqual([2]);
    }
  });
});
