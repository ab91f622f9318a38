#!/usr/bin/env node
// Runs LibraryBench.ts as the pages load it. Usage, with the tree built:
// TOLVEK_SQLITE_ADDON=<build dir>/app/node/tolvek_sqlite.node node bench/library/run.mjs
import { fileURLToPath } from "node:url";
import { runPagesBench } from "../PagesRunner.mjs";

await runPagesBench(fileURLToPath(new URL("LibraryBench.ts", import.meta.url)), "bench/library");
