import Database from "better-sqlite3";
import type { Call, FakeHost } from "../FakeHost";
import { Refusals } from "../Refusals";
import { stringArg } from "./arguments";

type SqlValue = null | number | string | boolean;

// SQLite's primary result codes, by the name better-sqlite3 reports (extended names such
// as SQLITE_CONSTRAINT_NOTNULL carry the primary name first).
const resultCodes: Record<string, number> = {
  SQLITE_ERROR: 1,
  SQLITE_INTERNAL: 2,
  SQLITE_PERM: 3,
  SQLITE_ABORT: 4,
  SQLITE_BUSY: 5,
  SQLITE_LOCKED: 6,
  SQLITE_NOMEM: 7,
  SQLITE_READONLY: 8,
  SQLITE_IOERR: 10,
  SQLITE_CORRUPT: 11,
  SQLITE_FULL: 13,
  SQLITE_CANTOPEN: 14,
  SQLITE_CONSTRAINT: 19,
  SQLITE_MISMATCH: 20,
  SQLITE_RANGE: 25,
};

function failure(error: unknown): string {
  if (error instanceof Database.SqliteError) {
    const primary = Object.keys(resultCodes).find(
      (name) => error.code === name || error.code.startsWith(`${name}_`),
    );
    return `(code: ${primary ? resultCodes[primary] : 1}) ${error.message}`;
  }
  return error instanceof Error ? error.message : String(error);
}

// "$3" style parameters named in one statement, string literals and comments left out.
function parametersOf(statement: string): string[] {
  const code = statement.replace(/'(?:[^']|'')*'|"(?:[^"]|"")*"|--[^\n]*|\/\*[\s\S]*?\*\//g, " ");
  return [...new Set([...code.matchAll(/\$(\d+)/g)].map((match) => match[1]))];
}

// Pieces of the text between semicolons outside quotes and comments.
function pieces(text: string): string[] {
  const out: string[] = [];
  let start = 0;
  const skip = /'(?:[^']|'')*'|"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|--[^\n]*|\/\*[\s\S]*?\*\/|;/g;
  for (const match of text.matchAll(skip)) {
    if (match[0] !== ";") continue;
    out.push(text.slice(start, (match.index ?? 0) + 1));
    start = (match.index ?? 0) + 1;
  }
  out.push(text.slice(start));
  return out.filter((piece) => piece.replace(/;/g, "").trim() !== "");
}

function bindable(value: unknown, call: Call): number | string | null | bigint {
  if (value === null || typeof value === "number" || typeof value === "string") return value;
  if (typeof value === "boolean") return value ? 1 : 0;
  throw Refusals.invalidArgument("values", call.command, "expected null, booleans, numbers or strings");
}

function plainRow(row: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(row)) {
    out[key] = Buffer.isBuffer(value) ? [...value] : typeof value === "bigint" ? Number(value) : value;
  }
  return out;
}

// The SQL service: one connection per database URL, kept for the host's life (closing is
// granted to no window); texts of several statements run one statement at a time, each
// binding the $N values it names.
export function registerSql(host: FakeHost): void {
  const connections = new Map<string, Database.Database>();
  host.onDispose(() => {
    for (const connection of connections.values()) connection.close();
  });

  const connection = (call: Call) => {
    const url = stringArg(call, "db");
    const db = connections.get(url);
    if (!db) throw `database ${url} is not loaded`;
    return db;
  };

  const run = (call: Call, select: boolean) => {
    const db = connection(call);
    const query = stringArg(call, "query");
    const values = (call.args.values ?? []) as SqlValue[];
    if (!Array.isArray(values)) throw Refusals.invalidArgument("values", call.command, "expected a list");
    let rows: Record<string, unknown>[] = [];
    let rowsAffected = 0;
    let lastInsertId = 0;
    let pending = "";
    try {
      for (const piece of pieces(query)) {
        pending += piece;
        let statement: Database.Statement;
        try {
          statement = db.prepare(pending);
        } catch (error) {
          // A trigger body holds semicolons of its own: read on until it is complete.
          if (error instanceof Database.SqliteError && /incomplete input/.test(error.message)) continue;
          throw error;
        }
        const bound: Record<string, unknown> = {};
        for (const name of parametersOf(pending)) bound[name] = bindable(values[Number(name) - 1] ?? null, call);
        const parameters = Object.keys(bound).length > 0 ? [bound] : [];
        if (statement.reader) {
          rows = (statement.all(...parameters) as Record<string, unknown>[]).map(plainRow);
        } else {
          const info = statement.run(...parameters);
          rowsAffected += info.changes;
          lastInsertId = Number(info.lastInsertRowid);
        }
        pending = "";
      }
      if (pending.trim() !== "") db.prepare(pending);
    } catch (error) {
      throw failure(error);
    }
    return select ? rows : { rowsAffected, lastInsertId };
  };

  host.commands.set("sql.load", (call) => {
    const url = stringArg(call, "db");
    if (!url.startsWith("sqlite:")) throw `not a database URL: ${url}`;
    if (!connections.has(url)) {
      try {
        connections.set(url, new Database(url.slice("sqlite:".length)));
      } catch (error) {
        throw failure(error);
      }
    }
    return url;
  });
  host.commands.set("sql.execute", (call) => run(call, false));
  host.commands.set("sql.select", (call) => run(call, true));
}
