// The shell's SQL code as a Node addon (app/node/SqliteAddon.cpp), built with the tree;
// CTest's run of the page tests names the built file in TOLVEK_SQLITE_ADDON.
import { createRequire } from "node:module";
import { resolve } from "node:path";

export type SqlRow = Record<string, unknown>;

/** An open database file of the addon (opaque). */
export interface AddonDatabase {
  readonly addonDatabase?: never;
}

/** A prepared statement of the addon; `reader` when it returns rows. */
export interface AddonStatement {
  readonly reader: boolean;
}

/** Values of a prepared statement: for "?" (in order) and for named parameters. */
type Bound = [list: unknown[], named?: Record<string, unknown>];

export interface SqliteAddon {
  /** Opens (creating when missing); throws "(code: N) <SQLite's text>" as the shell does. */
  open(path: string): AddonDatabase;
  /** The SQL service's sql.execute: several statements, each binding the "$N" it names. */
  execute(db: AddonDatabase, query: string, values: unknown): { rowsAffected: number; lastInsertId: number };
  /** The SQL service's sql.select: the rows of the last statement that returns rows. */
  select(db: AddonDatabase, query: string, values: unknown): SqlRow[];
  close(db: AddonDatabase): void;
  prepare(db: AddonDatabase, sql: string): AddonStatement;
  run(statement: AddonStatement, ...values: Bound): { changes: number; lastInsertRowid: number };
  all(statement: AddonStatement, ...values: Bound): SqlRow[];
  get(statement: AddonStatement, ...values: Bound): SqlRow | undefined;
}

let loaded: SqliteAddon | null = null;

/** The addon, loaded on first use. */
export function sqliteAddon(): SqliteAddon {
  if (loaded) return loaded;
  const build = "build the tree first (it makes <build dir>/app/node/tolvek_sqlite.node) and run the page tests through ctest";
  const path = process.env.TOLVEK_SQLITE_ADDON;
  if (!path) throw new Error(`TOLVEK_SQLITE_ADDON is not set: ${build}, or set it to that file`);
  try {
    loaded = createRequire(import.meta.url)(resolve(path)) as SqliteAddon;
  } catch (error) {
    throw new Error(`cannot load the SQL addon ${path}: ${build} (${error instanceof Error ? error.message : String(error)})`);
  }
  return loaded;
}
