#!/usr/bin/env node
// Runs FindBench.ts through the pages' own build tool, so the transcript modules load as they
// do in the application. Usage: node bench/transcript/run.mjs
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
  console.error("bench/transcript: the pages' packages are not installed; run `npm ci` in app/ui first.");
  process.exit(1);
}
const { runnerImport } = await import(pathToFileURL(vite).href);

const { module } = await runnerImport(join(here, "FindBench.ts"), {
  root: pages,
  configFile: false,
  logLevel: "error",
  server: { fs: { allow: [join(here, "..", "..")] } },
});
module.main();
