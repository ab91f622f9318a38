// @vitest-environment jsdom
// A window's interaction log from click to file: capture, writer and the page's handle.
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  canRevealInteractionLog,
  createInteractionLog,
  revealInteractionLog,
  type InteractionLog,
} from "../../src/diagnostics/InteractionLog";
import { useTransport } from "../../src/host";
import { resetEventHandlers } from "../../src/host/events";
import { FakeHost } from "../fakeHost/FakeHost";

let host: FakeHost;
let revealed: unknown[];

beforeEach(() => {
  resetEventHandlers();
  host = new FakeHost();
  revealed = [];
  host.commands.set("opener.revealItemInDir", (call) => void revealed.push(call.args.path));
  useTransport(host.connect("main"));
  document.body.innerHTML = `<nav><button data-testid="speakers-tab">Speakers</button></nav>`;
});
afterEach(() => {
  useTransport(null);
  resetEventHandlers();
  host.dispose();
});

const records = (log: InteractionLog) =>
  readFileSync(log.writer.path!, "utf8")
    .trimEnd()
    .split("\n")
    .map((line) => JSON.parse(line));

describe("interaction log", () => {
  it("writes the window's presses and screen changes, and finalises pending presses on dispose", async () => {
    let screen = "meetings";
    const log = createInteractionLog("main", () => screen);
    expect(globalThis.__tolvekInteractionLog).toBe(log);
    expect(canRevealInteractionLog(log)).toBe(false);
    log.setEnabled(true);
    await log.writer.ready;
    expect(canRevealInteractionLog(log)).toBe(true);

    const tab = document.querySelector("button")!;
    tab.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, clientX: 3, clientY: 4, pointerId: 1 }));
    screen = "speakers";
    log.capture.recordScreenChange("speakers");
    await log.dispose();
    expect(globalThis.__tolvekInteractionLog).toBeUndefined();
    expect(records(log).map((record) => [record.kind, record.window])).toEqual([
      ["screen-change", "main"],
      ["press", "main"],
    ]);
    expect(records(log)[1]).toMatchObject({ id: "main-0", screen: "meetings", control: { testId: "speakers-tab" }, state: { routeChanged: true } });
    // Pages' text never reaches the file.
    expect(readFileSync(log.writer.path!, "utf8")).not.toContain("Speakers");
  });

  it("leaves a newer log published when an older one is disposed", async () => {
    const older = createInteractionLog("main", () => "meetings");
    const newer = createInteractionLog("main", () => "meetings");
    await older.dispose();
    expect(globalThis.__tolvekInteractionLog).toBe(newer);
    await newer.dispose();
    expect(globalThis.__tolvekInteractionLog).toBeUndefined();
  });

  it("writes out queued records before revealing the file", async () => {
    const log = createInteractionLog("main", () => "meetings");
    log.setEnabled(true);
    await log.writer.ready;
    log.capture.recordScreenChange("speakers");
    await revealInteractionLog(log);
    expect(revealed).toEqual([log.writer.path]);
    expect(records(log)).toHaveLength(1);
    await log.dispose();
  });
});
