// A library on a real SQLite file behind the fake host, opened the way the main window
// opens it, plus a direct handle on the same file for fixtures and checks.
import Database from "../../sqlite/Database";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, vi } from "vitest";
import {
  getDatabase,
  resetLibraryDatabase,
  setStartupObserver,
  type Connection,
  type StartupObserver,
} from "../../../src/db/LibraryDatabase";
import { useTransport } from "../../../src/host";
import { resetEventHandlers } from "../../../src/host/events";
import { FakeHost } from "../../fakeHost/FakeHost";

export const quietObserver = (): StartupObserver => ({
  start: () => undefined,
  migrationStarted: () => undefined,
  migrationFinished: () => undefined,
  startupSettled: () => false,
  fail: async () => undefined,
});

export interface Library {
  host: FakeHost;
  /** The page's connection, through the fake host's SQL service. */
  db: Connection;
  /** The same file, opened directly. */
  raw: Database;
  dbPath: string;
}

export function databasePath(host: FakeHost): string {
  return join(host.bases.appData, "tolvek.db");
}

/** A direct handle on the library file, for fixtures and checks. */
export function openRaw(host: FakeHost): Database {
  const raw = new Database(databasePath(host));
  raw.pragma("synchronous = OFF");
  raw.pragma("foreign_keys = ON");
  return raw;
}

/** A fake host with the page of window `label` connected; nothing opened yet. */
export function startHost(label = "main"): FakeHost {
  resetLibraryDatabase();
  resetEventHandlers();
  const host = new FakeHost();
  // Durability is not under test: without a sync per commit the suites run many times faster.
  const load = host.commands.get("sql.load")!;
  const execute = host.commands.get("sql.execute")!;
  host.commands.set("sql.load", async (call) => {
    const url = await load(call);
    await execute({ ...call, command: "sql.execute", args: { db: url, query: "PRAGMA synchronous = OFF" } });
    return url;
  });
  useTransport(host.connect(label));
  return host;
}

export function stopHost(host: FakeHost, raw?: Database): void {
  raw?.close();
  useTransport(null);
  resetEventHandlers();
  resetLibraryDatabase();
  host.dispose();
  vi.useRealTimers();
}

/** Opens (and migrates) a library as the main window does. */
export async function openLibrary(prepare?: (raw: Database) => void, seed?: Buffer): Promise<Library> {
  const host = startHost("main");
  const dbPath = databasePath(host);
  if (seed !== undefined) writeFileSync(dbPath, seed);
  const raw = openRaw(host);
  prepare?.(raw);
  setStartupObserver(quietObserver());
  const db = await getDatabase();
  return { host, db, raw, dbPath };
}

// A freshly migrated file, copied for each test instead of migrating every time.
let template: Buffer | null = null;

/** A migrated library for each test of the file, closed after it. */
export function useLibrary(): () => Library {
  let library: Library | null = null;
  beforeEach(async () => {
    library = await openLibrary(undefined, template ?? undefined);
    template ??= readFileSync(library.dbPath);
  });
  afterEach(() => {
    if (library) stopHost(library.host, library.raw);
    library = null;
  });
  return () => {
    if (!library) throw new Error("library not open");
    return library;
  };
}
