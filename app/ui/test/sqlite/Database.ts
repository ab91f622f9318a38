// A direct handle on an SQLite file for the library tests and the library bench, beside
// the page's own connection: the part of better-sqlite3's synchronous API they use, over
// the SQL addon. Rows come back as the shell gives them (BLOBs as arrays of byte values).
import { sqliteAddon, type AddonDatabase, type AddonStatement, type SqlRow } from "./addon";

export interface RunResult {
  changes: number;
  lastInsertRowid: number;
}

const isNamed = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value) && !ArrayBuffer.isView(value);

// As better-sqlite3 takes them: values (or lists of values) for "?" in order, and one
// object of values for "@name", ":name" and "$name".
function bound(args: unknown[]): [unknown[], Record<string, unknown> | undefined] {
  const list: unknown[] = [];
  let named: Record<string, unknown> | undefined;
  for (const arg of args) {
    if (Array.isArray(arg)) list.push(...arg);
    else if (isNamed(arg)) named = arg;
    else list.push(arg);
  }
  return [list, named];
}

export class Statement {
  constructor(private readonly statement: AddonStatement) {}

  /** Whether it returns rows. */
  get reader(): boolean {
    return this.statement.reader;
  }

  run(...args: unknown[]): RunResult {
    return sqliteAddon().run(this.statement, ...bound(args));
  }

  /** The first row, or undefined. */
  get(...args: unknown[]): unknown {
    return sqliteAddon().get(this.statement, ...bound(args));
  }

  all(...args: unknown[]): unknown[] {
    return sqliteAddon().all(this.statement, ...bound(args));
  }
}

export default class Database {
  private readonly db: AddonDatabase;

  /** Opens the file, creating it when missing. */
  constructor(readonly name: string) {
    this.db = sqliteAddon().open(name);
  }

  /** One statement, prepared once for many runs. */
  prepare(sql: string): Statement {
    return new Statement(sqliteAddon().prepare(this.db, sql));
  }

  /** Runs a text of several statements. */
  exec(sql: string): this {
    sqliteAddon().execute(this.db, sql, []);
    return this;
  }

  /** Runs "PRAGMA <text>"; answers its rows. */
  pragma(text: string): SqlRow[] {
    return sqliteAddon().select(this.db, `PRAGMA ${text}`, []);
  }

  /** `fn` wrapped in BEGIN and COMMIT (ROLLBACK when it throws). */
  transaction<F extends (...args: never[]) => unknown>(fn: F): F {
    const wrapped = (...args: Parameters<F>) => {
      this.exec("BEGIN");
      try {
        const result = fn(...args);
        this.exec("COMMIT");
        return result;
      } catch (error) {
        this.exec("ROLLBACK");
        throw error;
      }
    };
    return wrapped as F;
  }

  /** Closes the file; its statements end with it. */
  close(): void {
    sqliteAddon().close(this.db);
  }
}
