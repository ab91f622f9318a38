#!/usr/bin/env node
// A scripted stand-in for the engine `tolvek-core`. The JSON file named by
// TOLVEK_FAKE_ENGINE_SCENARIO maps a command (the first argument) to the steps it plays:
//   {"out": {...}}        one event line: the object's keys sorted, as the engine writes them
//   {"raw": "text"}       text as it is on standard output (partial lines, bursts)
//   {"err": "text"}       text on standard error
//   {"argv": true}        the event {"args": [...], "event": "argv"}
//   {"waitLine": "stop"}  wait for that line on standard input ("" = any line); the end
//                         of standard input ends the script with status 0
//   {"sleepMs": 250}      wait
//   {"waitFile": "/path"} wait until that file exists (a test opens this gate)
//   {"touch": "/path"}    create that file (one command opens a gate for later ones)
//   {"ifFile": "/path", "then": [steps], "else": [steps]}
//                         play one list or the other by whether that file exists
//   {"ifArg": "text", "then": [steps], "else": [steps]}
//                         the same by whether an argument contains that text
//   {"exit": 1}           end with that status (the steps' end: 0)
//   {"write": {"dir": "--out", "name": "mic.flac", "size": 4096}}
//                         a file of that many bytes in the folder named by an argument:
//                         the value after an option, or the argument at an index
//   {"onSignal": [steps]} from here on, SIGINT or SIGTERM plays those steps, then status 0;
//                         "ignore" leaves both without effect
// A command without steps is a usage error (status 2, nothing on standard output).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [command, ...rest] = process.argv.slice(2);
const scenarioFile = process.env.TOLVEK_FAKE_ENGINE_SCENARIO;
const scenario = scenarioFile ? JSON.parse(readFileSync(scenarioFile, "utf8")) : {};
const steps = scenario[command];
if (!Array.isArray(steps)) {
  process.stderr.write(`fake engine: no steps for ${command ?? "(no command)"}\n`);
  process.exit(2);
}

const sorted = (value) =>
  Array.isArray(value)
    ? value.map(sorted)
    : value !== null && typeof value === "object"
      ? Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]))
      : value;

const lines = [];
const waiters = [];
let inputEnded = false;
createInterface({ input: process.stdin })
  .on("line", (line) => (waiters.length > 0 ? waiters.shift()(line) : lines.push(line)))
  .on("close", () => {
    inputEnded = true;
    for (const waiter of waiters.splice(0)) waiter(null);
  });
const nextLine = () =>
  lines.length > 0 ? Promise.resolve(lines.shift()) : inputEnded ? Promise.resolve(null) : new Promise((r) => waiters.push(r));
const write = (stream, text) => new Promise((done) => stream.write(text, done));

const folderOf = (dir) => (typeof dir === "number" ? rest[dir] : rest[rest.indexOf(dir) + 1]);

async function play(list) {
  for (const step of list) {
    const done = await playStep(step);
    if (done) return;
  }
}

let stopping = false;
async function playStep(step) {
  if (step.out !== undefined) await write(process.stdout, `${JSON.stringify(sorted(step.out))}\n`);
  else if (step.raw !== undefined) await write(process.stdout, step.raw);
  else if (step.err !== undefined) await write(process.stderr, step.err);
  else if (step.argv) await write(process.stdout, `${JSON.stringify({ args: rest, event: "argv" })}\n`);
  else if (step.sleepMs !== undefined) await new Promise((done) => setTimeout(done, step.sleepMs));
  else if (step.waitFile !== undefined) {
    while (!existsSync(step.waitFile)) await new Promise((done) => setTimeout(done, 20));
  }
  else if (step.touch !== undefined) writeFileSync(step.touch, "");
  else if (step.ifFile !== undefined || step.ifArg !== undefined) {
    const chosen = step.ifFile !== undefined ? existsSync(step.ifFile) : rest.some((arg) => arg.includes(step.ifArg));
    for (const inner of (chosen ? step.then : step.else) ?? []) if (await playStep(inner)) return true;
  } else if (step.write !== undefined) {
    const folder = folderOf(step.write.dir);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, step.write.name), Buffer.alloc(step.write.size ?? 0, 1));
  } else if (step.onSignal !== undefined) {
    const onSignal = () => {
      if (stopping || step.onSignal === "ignore") return;
      stopping = true;
      void play(step.onSignal).then(() => process.exit(0));
    };
    process.on("SIGINT", onSignal);
    process.on("SIGTERM", onSignal);
  } else if (step.waitLine !== undefined) {
    for (;;) {
      const line = await nextLine();
      if (line === null) {
        if (stopping) return true;
        process.exit(0);
      }
      if (step.waitLine === "" || line === step.waitLine) break;
    }
  } else if (step.exit !== undefined) process.exit(step.exit);
  return false;
}

await play(steps);
if (!stopping) process.exit(0);
