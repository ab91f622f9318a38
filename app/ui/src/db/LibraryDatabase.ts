// The one way the pages reach tolvek.db. The main window opens and migrates it; every
// other window waits until the main window has announced it ready.
import { currentWindowLabel, emit, listen, type HostEvent } from "../host";
import { appDataDir, documentDir, join } from "../host/path";
import { closeDatabaseHandle, executeSql, loadDatabase, selectSql, type ExecuteResult, type SqlValue } from "../host/sql";
import { errorText, toError } from "../shared/errors";
import { damagedLibrary } from "./LibraryCheck";
import { openSchema, runMigrations, type SchemaStatus } from "./Migrations";
import { isLockError, LOCK_RETRY_MS, wait, writeTransaction, type Connection } from "./WriteTransaction";

export type { SqlValue } from "../host/sql";
export { isLockError, LOCK_RETRY_MS, wait, type Connection } from "./WriteTransaction";

/** What the main window's data-upgrade observer offers the opening (see DataUpgradeObserver). */
export interface StartupObserver {
  start(): void;
  migrationStarted(status: SchemaStatus): void;
  migrationFinished(): void;
  startupSettled(): boolean;
  fail(error: Error): Promise<void>;
  /** The library was found damaged after the page began to read it (the shell's whole check). */
  damagedLater?(error: Error): Promise<void>;
}

/** Every connection waits on a busy library and keeps its references checked. */
const CONNECTION_SETUP = "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;";
const LOAD_ATTEMPTS = 20;
const READY_TIMEOUT_MS = 30_000;
const READY_REPEAT_MS = 50;

let shared: Promise<Connection> | null = null;
let closing: Promise<void> | null = null;
let startupFailure: Error | null = null;
let observer: StartupObserver | null = null;
let responder: Promise<void> | null = null;

export async function appDataDirectory(): Promise<string> {
  return appDataDir();
}

export async function recordingsDirectory(): Promise<string> {
  return join(await documentDir(), "Tolvek");
}

export async function scratchDirectory(): Promise<string> {
  return join(await appDataDir(), "recording-scratch");
}

export function setStartupObserver(next: StartupObserver): void {
  if (observer === null) observer = next;
}

// The shell checks the whole library behind the first page's reads: when it finds damage,
// every later call is refused with the same text, and the main window shows the failure
// once, whether the shell's word or a refused call comes first.
let damageReported = false;
function reportDamage(error: unknown): void {
  const damaged = damagedLibrary(error);
  if (damaged === null || damageReported || currentWindowLabel() !== "main") return;
  damageReported = true;
  startupFailure = damaged;
  shared = null;
  const watching = observer;
  if (watching?.damagedLater) void watching.damagedLater(damaged).catch((surfaceError) => console.error("[upgrade] damaged library could not be shown", surfaceError));
}

/** The shell's word that its whole check found the library damaged. */
export function watchLibraryDamage(): Promise<unknown> {
  return listen<{ error?: unknown }>("tolvek:library-damaged", (event) => reportDamage(String(event.payload?.error ?? ""))).catch((error) =>
    console.error("[upgrade] the library check's result cannot be heard", error),
  );
}

const reported = <T>(call: Promise<T>): Promise<T> =>
  call.catch((error: unknown) => {
    reportDamage(error);
    throw error;
  });

// The library keeps bytes in one column only, the voiceprints' `vector`. Bytes in any other
// column were put there by hand (X'…' or CAST(… AS BLOB) in the sqlite3 tool) into a column
// of text: they are read as the UTF-8 text SQLite itself makes of them, so that a title, a
// name or an app stays text for every page instead of a list of numbers.
const BYTES_COLUMN = "vector";
const utf8 = new TextDecoder();

function textOfBytes<T>(rows: T[]): T[] {
  for (const row of rows as Array<Record<string, unknown>>) {
    for (const column in row) {
      const value = row[column];
      if (Array.isArray(value) && column !== BYTES_COLUMN) row[column] = utf8.decode(Uint8Array.from(value as number[]));
    }
  }
  return rows;
}

function connectionFor(url: string): Connection {
  return {
    url,
    select: <T>(sql: string, values: SqlValue[] = []) => reported(selectSql<T>(url, sql, values)).then(textOfBytes),
    execute: (sql, values = []) => reported(executeSql(url, sql, values)),
    close: () => closeDatabaseHandle(url),
  };
}

export function getDatabase(): Promise<Connection> {
  if (startupFailure !== null) return Promise.reject(startupFailure);
  if (shared === null) {
    const opening = openDatabase();
    shared = opening;
    opening.catch(() => {
      if (shared === opening) shared = null;
    });
  }
  return shared;
}

export function closeDatabase(): Promise<void> {
  if (closing !== null) return closing;
  const current = shared;
  shared = null;
  closing = (async () => {
    if (current === null) return;
    let connection: Connection;
    try {
      connection = await current;
    } catch {
      return;
    }
    // The shell grants no window the close; closing comes down to forgetting the handle.
    await connection.close().catch(() => undefined);
  })().finally(() => {
    closing = null;
  });
  return closing;
}

export async function loadConnection(url: string): Promise<Connection> {
  for (let attempt = 1; ; attempt++) {
    try {
      return connectionFor(await loadDatabase(url));
    } catch (error) {
      if (!isLockError(error) || attempt >= LOAD_ATTEMPTS) throw toError(error);
      await wait(LOCK_RETRY_MS);
    }
  }
}

/** The library's URL inside the application's data folder (an absolute path from the shell). */
export const libraryUrl = (dataDirectory: string): string =>
  `sqlite:${dataDirectory.endsWith("/") ? dataDirectory : `${dataDirectory}/`}tolvek.db`;

// Opening waits on as few calls to the shell as it can: the data folder, the load, then one
// text that sets the connection up and, in the main window, reads the schema's version.
async function openDatabase(): Promise<Connection> {
  const isMain = currentWindowLabel() === "main";
  const watching = observer;
  let registering: Promise<void> | null = null;
  if (isMain) {
    if (watching === null) throw new Error("Database startup observer is not configured.");
    watching.start();
    if (responder === null) {
      registering = Promise.all([announceDatabaseReady(getDatabase), watchLibraryDamage()]).then(() => undefined);
      responder = registering;
    }
  } else {
    await awaitDatabaseReady();
  }
  let dataDirectory: string;
  try {
    [dataDirectory] = await Promise.all([appDataDir(), registering]);
  } catch (error) {
    if (registering !== null && responder === registering) responder = null;
    throw toError(error);
  }
  const url = libraryUrl(dataDirectory);
  let connection: Connection;
  try {
    connection = await loadConnection(url);
  } catch (error) {
    // A damaged library stays refused however often it is opened: a failure of the start-up.
    const damaged = isMain && watching !== null ? damagedLibrary(error) : null;
    if (damaged === null || watching === null || watching.startupSettled()) throw toError(error);
    return failStartup(watching, damaged);
  }
  if (!isMain || watching === null) {
    await connection.execute(CONNECTION_SETUP);
    return connection;
  }
  if (startupFailure !== null) throw startupFailure;
  try {
    const status = await openSchema(connection, CONNECTION_SETUP);
    watching.migrationStarted(status);
    if (status.pendingCount > 0) await runMigrations(connection);
    watching.migrationFinished();
  } catch (error) {
    if (watching.startupSettled()) throw error;
    return failStartup(watching, error);
  }
  return connection;
}

/** Records the main window's start-up failure (final for the page) and shows it. */
async function failStartup(watching: StartupObserver, error: unknown): Promise<never> {
  const failure = toError(error);
  startupFailure = failure;
  try {
    await watching.fail(failure);
  } catch (surfaceError) {
    console.error("[upgrade] failure surface could not open", surfaceError);
  }
  throw failure;
}

/** The page's writes: a failure that stays drops the page's connection, which the next call opens again. */
export function executeWrite(
  connection: Connection,
  statements: string[],
  values: SqlValue[] = [],
  sleep: (ms: number) => Promise<void> = wait,
  onFatal: () => Promise<void> = closeDatabase,
): Promise<ExecuteResult> {
  return writeTransaction(connection, statements, values, sleep, onFatal);
}

interface ReadyPayload {
  requestId: string;
  error?: string;
}

/** Main window: answers every readiness request once `ready` settles. */
export async function announceDatabaseReady(ready: () => Promise<unknown>): Promise<void> {
  await listen<{ requestId?: unknown }>("tolvek:database-ready-request", (event) => {
    const requestId = event.payload?.requestId;
    if (typeof requestId !== "string") return;
    ready().then(
      () => emit("tolvek:database-ready", { requestId }).catch(() => undefined),
      (error) => emit("tolvek:database-ready", { requestId, error: errorText(error) }).catch(() => undefined),
    );
  });
}

/** Other windows: asks the main window every 50 ms until it answers or 30 s pass. */
export function awaitDatabaseReady(): Promise<void> {
  const requestId = crypto.randomUUID();
  return new Promise<void>((resolve, reject) => {
    let ended = false;
    let repeat: ReturnType<typeof setInterval> | null = null;
    let unlisten: (() => Promise<void>) | null = null;
    const end = (error?: unknown) => {
      if (ended) return;
      ended = true;
      clearTimeout(deadline);
      if (repeat !== null) clearInterval(repeat);
      if (unlisten !== null) void unlisten().catch(() => undefined);
      if (error === undefined) resolve();
      else reject(toError(error));
    };
    const deadline = setTimeout(
      () => end(new Error("Tolvek's database did not become ready. Quit and reopen Tolvek.")),
      READY_TIMEOUT_MS,
    );
    const request = () => emit("tolvek:database-ready-request", { requestId }).catch((error) => end(error));
    listen<ReadyPayload>("tolvek:database-ready", (event: HostEvent<ReadyPayload>) => {
      if (event.payload?.requestId !== requestId) return;
      end(typeof event.payload.error === "string" ? new Error(event.payload.error) : undefined);
    }).then(
      (stop) => {
        unlisten = stop;
        if (ended) {
          void stop().catch(() => undefined);
          return;
        }
        void request();
        repeat = setInterval(() => void request(), READY_REPEAT_MS);
      },
      (error) => end(error),
    );
  });
}

/** Forgets this page's connection and start-up state (tests switch hosts between cases). */
export function resetLibraryDatabase(): void {
  shared = null;
  closing = null;
  startupFailure = null;
  observer = null;
  responder = null;
  damageReported = false;
}
