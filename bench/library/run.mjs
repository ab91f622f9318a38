#!/usr/bin/env node
// Runs LibraryBench.ts through the pages' own build tool, so the library modules load as
// they do in the application (TypeScript, migration files). Usage, with the tree built:
// TOLVEK_SQLITE_ADDON=<build dir>/app/node/tolvek_sqlite.node node bench/library/run.mjs
// The build tool is one of the pages' packages: `npm ci` in app/ui installs them.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const pages = join(here, "..", "..", "app", "ui");
const require = createRequire(join(pages, "package.json"));
let vite;
try {
  vite = require.resolve("vite");
} catch {
  console.error("bench/library: the pages' packages are not installed; run `npm ci` in app/ui first.");
  process.exit(1);
}
const { runnerImport } = await import(pathToFileURL(vite).href);

const { module } = await runnerImport(join(here, "LibraryBench.ts"), {
  root: pages,
  configFile: false,
  logLevel: "error",
  server: { fs: { allow: [join(here, "..", "..")] } },
});
await module.main();
