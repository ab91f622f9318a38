#!/usr/bin/env node
// Runs FindBench.ts as the pages load it. Usage: node bench/transcript/run.mjs
import { fileURLToPath } from "node:url";
import { runPagesBench } from "../PagesRunner.mjs";

await runPagesBench(fileURLToPath(new URL("FindBench.ts", import.meta.url)), "bench/transcript");
