// The fake host behaves as the shell does for the services the pages use, so page logic
// tested against it holds in the application.
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, listen, resetEventHandlers, type HostEvent } from "../src/host/events";
import { invoke } from "../src/host/invoke";
import { fetchHttp } from "../src/host/http";
import { HostError, useTransport } from "../src/host/transport";
import { getCurrentWindow, windowByLabel } from "../src/host/window";
import { FakeHost } from "./fakeHost/FakeHost";

let host: FakeHost;
const scenarioFile = () => join(host.root, "engine.json");
const hostFailure = (code: string, message: string) => expect.objectContaining({ name: "HostError", code, message });

beforeEach(() => {
  host = new FakeHost();
  writeFileSync(
    join(host.root, "engine.json"),
    JSON.stringify({
      version: [{ out: { event: "version", version: "0.5.5", commit: "abc" } }],
      "app-icon": [{ waitLine: "" }, { argv: true }, { out: { event: "app_icon", status: "missing", bundle_id: "x" } }],
      record: [
        { err: "starting\n" },
        { raw: '{"event":"started",' },
        { raw: '"mic":true}\n' },
        { waitLine: "stop" },
        { out: { event: "stopped", duration_s: 1.5 } },
        { exit: 0 },
      ],
      process: [{ out: { event: "error", message: "Both tracks are empty: /x", fatal: true } }, { exit: 1 }],
    }),
  );
  (host.options as { engineScenario?: string }).engineScenario = scenarioFile();
});

afterEach(() => {
  useTransport(null);
  resetEventHandlers();
  host.dispose();
  vi.useRealTimers();
});

describe("event bus", () => {
  it("delivers to every listening window, hidden ones too, in the order sent", async () => {
    const received: Record<string, unknown[]> = { prompt: [], widget: [] };
    for (const label of ["prompt", "widget"]) {
      const page = host.connect(label);
      page.setEventHandler((delivery) => received[label].push(delivery.payload));
      await page.invoke("event.listen", { event: "tolvek:prompt-open" });
    }
    const main = host.connect("main");
    for (let i = 1; i <= 5; i++) await main.invoke("event.emit", { event: "tolvek:prompt-open", payload: i });
    await main.invoke("event.emitTo", { target: "widget", event: "tolvek:prompt-open", payload: "only" });
    await Promise.resolve();
    expect(received.prompt).toEqual([1, 2, 3, 4, 5]);
    expect(received.widget).toEqual([1, 2, 3, 4, 5, "only"]);
  });

  it("runs through the page facade, with fake timers driving the page's own waits", async () => {
    vi.useFakeTimers();
    useTransport(host.connect("main"));
    const seen: Array<HostEvent<{ n: number }>> = [];
    const unlisten = await listen<{ n: number }>("tolvek:navigate", (event) => seen.push(event));
    setTimeout(() => void emit("tolvek:navigate", { n: 1 }), 30_000);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(seen).toEqual([{ event: "tolvek:navigate", payload: { n: 1 } }]);
    await unlisten();
    await emit("tolvek:navigate", { n: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toHaveLength(1);
  });

  it("refuses names the bus does not carry", async () => {
    await expect(host.invoke("main", "event.emit", { event: "bad name" })).rejects.toBe("invalid event name: bad name");
  });
});

describe("windows and application information", () => {
  it("shows and hides windows by label through the facade", async () => {
    useTransport(host.connect("main"));
    await getCurrentWindow().show();
    await windowByLabel("prompt").show();
    await windowByLabel("prompt").hide();
    expect(await getCurrentWindow().isVisible()).toBe(true);
    expect(host.windows.get("prompt")?.visible).toBe(false);
    expect(await invoke("app.version")).toBe("0.5.5");
    await expect(windowByLabel("nowhere").show()).rejects.toEqual(hostFailure("command-failed", "window not found: nowhere"));
  });

  it("a page without the grant is refused before anything happens", async () => {
    useTransport(host.connect("widget"));
    await expect(windowByLabel("main").hide()).rejects.toEqual(hostFailure("command-failed", "command window.hide not allowed for window widget"));
    expect(host.exitCode).toBeNull();
    await expect(invoke("process.exit", { code: 3 })).rejects.toEqual(hostFailure("command-failed", "command process.exit not allowed for window widget"));
    await host.invoke("upgrade", "process.exit", { code: 3 });
    expect(host.exitCode).toBe(3);
  });
});

describe("failures", () => {
  it("are HostErrors whose code tells a missing shell, a failed command and a cancelled request apart", async () => {
    useTransport(null);
    const missing = await invoke("app.version").catch((error: unknown) => error);
    expect(missing).toBeInstanceOf(HostError);
    expect(missing).toEqual(hostFailure("host-unavailable", "the host is not available"));
    useTransport(host.connect("main"));
    await expect(invoke("no.such.command")).rejects.toBeInstanceOf(HostError);
    const cancel = new AbortController();
    cancel.abort();
    await expect(fetchHttp("http://127.0.0.1:9/", { signal: cancel.signal })).rejects.toEqual(
      hostFailure("request-cancelled", "the request was cancelled"),
    );
  });
});

describe("files", () => {
  it("reads and writes inside the scope, on the real folders", async () => {
    const folder = join(host.bases.document, "Tolvek", "Meeting");
    await host.invoke("main", "fs.mkdir", { path: folder, recursive: true });
    await host.invoke("main", "fs.writeTextFile", { path: join(folder, "note.md"), contents: "# Title\n" });
    await host.invoke("main", "fs.writeTextFile", { path: join(folder, "note.md"), contents: "more\n", append: true });
    expect(await host.invoke("main", "fs.readTextFile", { path: join(folder, "note.md") })).toBe("# Title\nmore\n");
    expect(await host.invoke("main", "fs.readDir", { path: folder })).toEqual([
      { name: "note.md", isFile: true, isDirectory: false, isSymlink: false },
    ]);
    await host.invoke("main", "fs.rename", { oldPath: folder, newPath: `${folder} 2` });
    expect(await host.invoke("main", "fs.exists", { path: join(`${folder} 2`, "note.md") })).toBe(true);
  });

  it("lists names that are no UTF-8 as the shell does, with those bytes written \\xE9", async () => {
    const folder = join(host.bases.document, "Tolvek", "Copied");
    mkdirSync(folder, { recursive: true });
    for (const name of [[0x63, 0x61, 0x66, 0xe9], [0x63, 0x61, 0x66, 0xef, 0xbf, 0xbd], [0xe2, 0x82, 0x41, 0xc3, 0xa9]]) {
      writeFileSync(Buffer.concat([Buffer.from(`${folder}/`), Buffer.from(name)]), "x");
    }
    const listed = ((await host.invoke("main", "fs.readDir", { path: folder })) as Array<{ name: string }>).map((entry) => entry.name);
    expect(listed).toEqual(["\\xE2\\x82Aé", "caf\\xE9", "caf\uFFFD"]);
  });

  it("never touches what lies outside, links included", async () => {
    const secret = join(host.bases.home, "secret.txt");
    writeFileSync(secret, "keep");
    mkdirSync(join(host.bases.document, "Tolvek"), { recursive: true });
    const link = join(host.bases.document, "Tolvek", "link.txt");
    symlinkSync(secret, link);
    await expect(host.invoke("main", "fs.writeTextFile", { path: link, contents: "gone" })).rejects.toBe(
      `forbidden path: ${link}`,
    );
    await host.invoke("main", "fs.remove", { path: link });
    expect(readFileSync(secret, "utf8")).toBe("keep");
    const escape = join(host.bases.document, "Tolvek", "..", "..", "secret.txt");
    await expect(host.invoke("main", "fs.readTextFile", { path: escape })).rejects.toBe(`forbidden path: ${escape}`);
  });
});

describe("sql", () => {
  const db = () => `sqlite:${join(host.bases.appData, "tolvek.db")}`;

  it("runs several statements in one text, each binding the $N values it names", async () => {
    await host.invoke("main", "sql.load", { db: db() });
    await host.invoke("main", "sql.execute", {
      db: db(),
      query: `CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
              CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT, flag INTEGER, voice BLOB);
              CREATE TRIGGER meta_log AFTER INSERT ON meta BEGIN INSERT INTO log (note) VALUES ('meta; ' || new.key); END;`,
    });
    const result = await host.invoke("main", "sql.execute", {
      db: db(),
      query: `BEGIN IMMEDIATE; INSERT INTO meta VALUES ($1, $2); INSERT INTO log (note, flag, voice) VALUES ($2, $3, unhex('00ff')); COMMIT;`,
      values: ["schema_version", "it's 14", true],
    });
    // Rows written by triggers are not counted, as SQLite counts changes.
    expect(result).toEqual({ rowsAffected: 2, lastInsertId: 2 });
    expect(
      await host.invoke("main", "sql.select", { db: db(), query: "SELECT note, flag, voice FROM log WHERE id >= $1 ORDER BY id", values: [1] }),
    ).toEqual([
      { note: "meta; schema_version", flag: null, voice: null },
      { note: "it's 14", flag: 1, voice: [0, 255] },
    ]);
  });

  it("passes SQLite's error text on with its result code", async () => {
    await host.invoke("onboarding", "sql.load", { db: db() });
    await host.invoke("onboarding", "sql.execute", { db: db(), query: "CREATE TABLE meta (key TEXT, value TEXT NOT NULL)" });
    await expect(
      host.invoke("onboarding", "sql.execute", { db: db(), query: "INSERT INTO meta VALUES ($1, $2)", values: ["k", null] }),
    ).rejects.toBe("(code: 19) NOT NULL constraint failed: meta.value");
    await expect(host.invoke("popover", "sql.load", { db: db() })).rejects.toBe(
      "command sql.load not allowed for window popover",
    );
  });
});

describe("the engine as a child process", () => {
  type ChildEvent = { kind: string; data?: string; code?: number | null; signal?: string | null };

  async function start(label: string, args: string[], stdin?: string) {
    const page = host.connect(label);
    const events: ChildEvent[] = [];
    page.setEventHandler((delivery) => events.push(delivery.payload as ChildEvent));
    await page.invoke("event.listen", { event: "tolvek-child:1" });
    const { pid } = (await page.invoke("shell.spawn", {
      name: "binaries/tolvek-core",
      args,
      event: "tolvek-child:1",
    })) as { pid: number };
    if (stdin !== undefined) await page.invoke("shell.write", { pid, data: stdin });
    const ended = () => events.find((event) => event.kind === "terminated");
    await vi.waitFor(() => expect(ended()).toBeDefined(), { timeout: 10_000 });
    const stdout = events.filter((e) => e.kind === "stdout").map((e) => e.data).join("");
    const stderr = events.filter((e) => e.kind === "stderr").map((e) => e.data).join("");
    return { pid, stdout, stderr, end: ended() as ChildEvent };
  }

  it("plays its script: lines, standard input, exit status", async () => {
    const record = await start("main", ["record", "--mic", "/x"], "stop\n");
    expect(record.stdout).toBe('{"event":"started","mic":true}\n{"duration_s":1.5,"event":"stopped"}\n');
    expect(record.stderr).toBe("starting\n");
    expect(record.end).toMatchObject({ code: 0, signal: null });
    expect((await start("onboarding", ["process", "/x"])).end.code).toBe(1);
    expect((await start("main", ["no-such-command"])).end.code).toBe(2);
  });

  it("runs the popover's engine with app-icon only, whatever it asks", async () => {
    const icon = await start("popover", ["record"], '{"bundle_id":"x"}\n');
    expect(icon.stdout.split("\n")[0]).toBe('{"args":[],"event":"argv"}');
  });

  it("kills a child of the window, and only of the window", async () => {
    const page = host.connect("main");
    await page.invoke("event.listen", { event: "tolvek-child:2" });
    const { pid } = (await page.invoke("shell.spawn", { name: "binaries/tolvek-core", args: ["record"], event: "tolvek-child:2" })) as {
      pid: number;
    };
    await expect(host.invoke("onboarding", "shell.kill", { pid })).rejects.toBe(`no child process ${pid}`);
    await page.invoke("shell.kill", { pid });
  });
});
