// A connection to the library and the one way to write through it: the statements as one
// immediate transaction, retried once while another connection holds the lock. Below the
// page's own connection (LibraryDatabase), so that the schema's migrations write the same
// way without reaching up into it.
import type { ExecuteResult, SqlValue } from "../host/sql";
import { errorText, toError } from "../shared/errors";

export interface Connection {
  readonly url: string;
  select<T = Record<string, unknown>>(sql: string, values?: SqlValue[]): Promise<T[]>;
  execute(sql: string, values?: SqlValue[]): Promise<ExecuteResult>;
  close(): Promise<void>;
}

export const LOCK_RETRY_MS = 250;

export const wait = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

export function isLockError(error: unknown): boolean {
  const text = errorText(error);
  return ["database is locked", "database table is locked", "(code: 5)", "(code: 6)"].some((needle) =>
    text.includes(needle),
  );
}

/**
 * Runs `statements` as one immediate transaction with one retry on lock errors. Every
 * failure rolls back; a failure that stays is also handed to `onFatal`.
 */
export async function writeTransaction(
  connection: Connection,
  statements: string[],
  values: SqlValue[] = [],
  sleep: (ms: number) => Promise<void> = wait,
  onFatal: () => Promise<void> = () => Promise.resolve(),
): Promise<ExecuteResult> {
  // A statement written without its ";" would run into the next one.
  const text = ["PRAGMA busy_timeout = 5000;", "BEGIN IMMEDIATE;", ...statements.map(terminated), "COMMIT;"].join("\n");
  const rollback = () => connection.execute("ROLLBACK;").catch(() => undefined);
  const fatal = (error: unknown): never => {
    void onFatal().catch(() => undefined);
    throw toError(error);
  };
  try {
    return await connection.execute(text, values);
  } catch (error) {
    await rollback();
    if (!isLockError(error)) return fatal(error);
  }
  await sleep(LOCK_RETRY_MS);
  try {
    return await connection.execute(text, values);
  } catch (error) {
    await rollback();
    return fatal(error);
  }
}

function terminated(statement: string): string {
  const trimmed = statement.trimEnd();
  return trimmed.endsWith(";") ? trimmed : `${trimmed};`;
}
