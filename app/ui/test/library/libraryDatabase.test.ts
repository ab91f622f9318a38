// Opening, the write transaction and the readiness handshake between windows.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  awaitDatabaseReady,
  executeWrite,
  getDatabase,
  isLockError,
  resetLibraryDatabase,
  setStartupObserver,
  type Connection,
  type StartupObserver,
} from "../../src/db/LibraryDatabase";
import { useTransport } from "../../src/host";
import type { FakeHost } from "../fakeHost/FakeHost";
import { openLibrary, quietObserver, startHost, stopHost, type Library } from "./support/library";

let host: FakeHost | null = null;
let library: Library | null = null;
afterEach(() => {
  if (library) stopHost(library.host, library.raw);
  else if (host) stopHost(host);
  host = null;
  library = null;
});

describe("executeWrite", () => {
  it("ends every statement before joining them, so statements written without ';' still run", async () => {
    library = await openLibrary();
    await executeWrite(
      library.db,
      ["INSERT INTO settings (key, value) VALUES ($1, $2)", "INSERT INTO settings (key, value) VALUES ($3, $2)  "],
      ["a", "1", "b"],
    );
    expect(library.raw.prepare("SELECT key FROM settings WHERE value = '1' ORDER BY key").all()).toEqual([
      { key: "a" },
      { key: "b" },
    ]);
  });

  it("rolls back a failed write as a whole and drops the connection", async () => {
    library = await openLibrary();
    const before = await getDatabase();
    await expect(
      executeWrite(before, ["INSERT INTO settings (key, value) VALUES ('x', '1');", "INSERT INTO meta (key, value) VALUES ('y', NULL);"]),
    ).rejects.toThrow("NOT NULL constraint failed: meta.value");
    expect(library.raw.prepare("SELECT count(*) AS n FROM settings WHERE key = 'x'").get()).toEqual({ n: 0 });
    // The next caller gets a new connection, and no transaction was left open.
    const after = await getDatabase();
    expect(after).not.toBe(before);
    await executeWrite(after, ["INSERT INTO settings (key, value) VALUES ('z', '1');"]);
  });

  type Outcome = "ok" | "locked" | "constraint";
  const cases: Array<[string, Outcome[], { calls: string[]; sleeps: number; fatal: number; error?: string }]> = [
    ["commits at once", ["ok"], { calls: ["write"], sleeps: 0, fatal: 0 }],
    ["retries a lock once", ["locked", "ok"], { calls: ["write", "ROLLBACK;", "write"], sleeps: 1, fatal: 0 }],
    [
      "gives up after the second lock",
      ["locked", "locked"],
      { calls: ["write", "ROLLBACK;", "write", "ROLLBACK;"], sleeps: 1, fatal: 1, error: "database is locked (2)" },
    ],
    [
      "never retries other errors",
      ["constraint"],
      { calls: ["write", "ROLLBACK;"], sleeps: 0, fatal: 1, error: "UNIQUE constraint failed (1)" },
    ],
  ];

  it.each(cases)("%s", async (_name, outcomes, expected) => {
    const calls: string[] = [];
    let attempt = 0;
    const connection: Connection = {
      url: "sqlite:test",
      select: async () => [],
      close: async () => undefined,
      execute: async (sql) => {
        if (sql === "ROLLBACK;") {
          calls.push(sql);
          throw "no transaction is active";
        }
        calls.push("write");
        expect(sql.split("\n")).toEqual(["PRAGMA busy_timeout = 5000;", "BEGIN IMMEDIATE;", "SELECT 1;", "COMMIT;"]);
        const outcome = outcomes[attempt++];
        if (outcome === "locked") throw `(code: 5) database is locked (${attempt})`;
        if (outcome === "constraint") throw `(code: 19) UNIQUE constraint failed (${attempt})`;
        return { rowsAffected: 1, lastInsertId: 0 };
      },
    };
    let sleeps = 0;
    let fatal = 0;
    const sleep = async (ms: number) => {
      expect(ms).toBe(250);
      sleeps++;
    };
    const onFatal = async () => void fatal++;
    const result = executeWrite(connection, ["SELECT 1"], [], sleep, onFatal);
    if (expected.error) await expect(result).rejects.toThrow(expected.error);
    else await expect(result).resolves.toEqual({ rowsAffected: 1, lastInsertId: 0 });
    expect(calls).toEqual(expected.calls);
    expect({ sleeps, fatal }).toEqual({ sleeps: expected.sleeps, fatal: expected.fatal });
  });

  it.each([
    ["database is locked", true],
    [new Error("SQLITE_BUSY (code: 5)"), true],
    ["(code: 6) database table is locked", true],
    [new Error("(code: 19) constraint"), false],
    [42, false],
  ])("isLockError(%s) is %s", (error, expected) => {
    expect(isLockError(error)).toBe(expected);
  });
});

describe("opening", () => {
  // The main window's list waits for the opening: each call to the shell that waits on the
  // one before is a trip through a page that is busy loading.
  it.each([
    ["a new library, migrated whole", false, 18],
    ["a migrated library, left as it is", true, 18],
  ])("%s: the data folder, the load and one set-up text before any migration", async (_case, migrated, version) => {
    if (migrated) {
      // Opened (and migrated) once; the page then opens it anew.
      library = await openLibrary();
      host = library.host;
      resetLibraryDatabase();
    } else {
      host = startHost("main");
    }
    const waited: string[] = [];
    for (const command of ["path.resolveDirectory", "path.join", "sql.load", "sql.select", "sql.execute"]) {
      const run = host.commands.get(command)!;
      host.commands.set(command, (call) => {
        waited.push(command);
        return run(call);
      });
    }
    setStartupObserver(quietObserver());
    const db = await getDatabase();
    // A new library's migrations follow the opening.
    const opening = migrated ? waited : waited.slice(0, 3);
    expect(opening).toEqual(["path.resolveDirectory", "sql.load", "sql.select"]);
    expect(await db.select("SELECT value FROM meta WHERE key = 'schema_version'")).toEqual([{ value: String(version) }]);
    expect(await db.select("PRAGMA foreign_keys")).toEqual([{ foreign_keys: 1 }]);
    expect(await db.select("PRAGMA busy_timeout")).toEqual([{ timeout: 5000 }]);
  });

  it("retries a locked load every 250 ms, 20 times at most", async () => {
    vi.useFakeTimers();
    host = startHost("main");
    let loads = 0;
    const load = host.commands.get("sql.load")!;
    host.commands.set("sql.load", (call) => {
      loads++;
      if (loads < 20) throw "(code: 5) database is locked";
      return load(call);
    });
    setStartupObserver(quietObserver());
    const opened = getDatabase();
    await vi.advanceTimersByTimeAsync(19 * 250);
    await expect(opened).resolves.toBeDefined();
    expect(loads).toBe(20);
  });

  it("a library the shell refuses as damaged fails the start-up for good: not retried, never opened", async () => {
    host = startHost("main");
    const refusal =
      "Tolvek's library is damaged: database disk image is malformed. Tolvek has not changed /data/tolvek.db; a copy of it is kept at /data/tolvek.db.damaged-20250304-093000. Your meeting folders in /docs/Tolvek are intact.";
    host.libraryRefusal = refusal;
    let loads = 0;
    const load = host.commands.get("sql.load")!;
    host.commands.set("sql.load", (call) => {
      loads++;
      return load(call);
    });
    const failures: Error[] = [];
    setStartupObserver({ ...quietObserver(), fail: async (error) => void failures.push(error) });
    await expect(getDatabase()).rejects.toThrow(refusal);
    await expect(getDatabase()).rejects.toThrow(refusal);
    expect(failures.map((error) => [error.name, error.message])).toEqual([["LibraryDamagedError", refusal]]);
    expect(loads).toBe(1);
    expect(existsSync(join(host.bases.appData, "tolvek.db"))).toBe(false);
  });

  it.each<[string, (host: FakeHost, refusal: string, db: Connection) => Promise<unknown>]>([
    ["a refused call", (_, refusal, db) => expect(db.select("SELECT 1")).rejects.toThrow(refusal)],
    ["the shell's word", async (host, refusal) => host.send("main", "tolvek:library-damaged", { error: refusal })],
  ])("damage found behind the first reads (by %s) fails the start-up once, however the page hears it", async (_, hear) => {
    host = startHost("main");
    const refusal = "Tolvek's library is damaged: database disk image is malformed. Tolvek has not changed /data/tolvek.db.";
    const damaged: Error[] = [];
    setStartupObserver({ ...quietObserver(), damagedLater: async (error) => void damaged.push(error) });
    const db = await getDatabase();
    for (const command of ["sql.select", "sql.execute", "sql.load"]) host.commands.set(command, () => Promise.reject(refusal));
    await hear(host, refusal, db);
    await vi.waitFor(() => expect(damaged.map((error) => [error.name, error.message])).toEqual([["LibraryDamagedError", refusal]]));
    await expect(db.execute("DELETE FROM settings")).rejects.toThrow(refusal);
    await expect(getDatabase()).rejects.toThrow(refusal);
    expect(damaged).toHaveLength(1);
  });

  it("opens an existing library without a statement that writes: the shell holds writes until its whole check passed", async () => {
    const first = await openLibrary();
    const migrated = readFileSync(first.dbPath);
    stopHost(first.host, first.raw);
    library = await openLibrary(undefined, migrated);
    // Opened again on the same file, recording what the page sends.
    resetLibraryDatabase();
    const sent: string[] = [];
    for (const command of ["sql.select", "sql.execute"]) {
      const run = library.host.commands.get(command)!;
      library.host.commands.set(command, (call) => {
        sent.push(String(call.args.query));
        return run(call);
      });
    }
    setStartupObserver(quietObserver());
    await getDatabase();
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.filter((query) => /\b(CREATE|INSERT|UPDATE|DELETE|REPLACE|IMMEDIATE|DROP|ALTER)\b/i.test(query))).toEqual([]);
  });

  it("fails without an observer in the main window", async () => {
    host = startHost("main");
    await expect(getDatabase()).rejects.toThrow("Database startup observer is not configured.");
  });

  it("a failure after the destination window is shown reaches the caller and is not recorded", async () => {
    host = startHost("main");
    let settled = false;
    const failures: Error[] = [];
    const observer: StartupObserver = {
      ...quietObserver(),
      startupSettled: () => settled,
      fail: async (error) => void failures.push(error),
    };
    setStartupObserver(observer);
    const execute = host.commands.get("sql.execute")!;
    let broken = true;
    host.commands.set("sql.execute", (call) => {
      if (broken && String(call.args.query).includes("CREATE TABLE IF NOT EXISTS meta")) throw "(code: 10) disk I/O error";
      return execute(call);
    });
    settled = true;
    await expect(getDatabase()).rejects.toThrow("disk I/O error");
    expect(failures).toEqual([]);
    broken = false;
    await expect(getDatabase()).resolves.toBeDefined();
  });
});

describe("the readiness handshake", () => {
  it("answers other windows only when the main window has migrated", async () => {
    library = await openLibrary();
    useTransport(library.host.connect("onboarding"));
    await expect(awaitDatabaseReady()).resolves.toBeUndefined();
  });

  it("repeats the request every 50 ms until the answer, then stops", async () => {
    vi.useFakeTimers();
    host = startHost("prompt");
    const requests: string[] = [];
    const main = host.connect("main");
    main.setEventHandler((delivery) => requests.push((delivery.payload as { requestId: string }).requestId));
    await main.invoke("event.listen", { event: "tolvek:database-ready-request" });
    const ready = awaitDatabaseReady();
    await vi.advanceTimersByTimeAsync(120);
    expect(requests.length).toBe(3);
    expect(new Set(requests).size).toBe(1);
    await main.invoke("event.emit", { event: "tolvek:database-ready", payload: { requestId: "someone else" } });
    await main.invoke("event.emit", { event: "tolvek:database-ready", payload: { requestId: requests[0], error: "disk full" } });
    await expect(ready).rejects.toThrow("disk full");
    await vi.advanceTimersByTimeAsync(500);
    expect(requests.length).toBe(3);
  });

  it("gives up after 30 seconds without an answer", async () => {
    vi.useFakeTimers();
    host = startHost("widget");
    const ready = awaitDatabaseReady();
    const settled = expect(ready).rejects.toThrow("Tolvek's database did not become ready. Quit and reopen Tolvek.");
    await vi.advanceTimersByTimeAsync(30_000);
    await settled;
  });
});
