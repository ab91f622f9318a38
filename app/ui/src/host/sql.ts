import { invoke } from "./invoke";

/** A value the SQL service binds: `$n` in the text refers to the n-th entry. */
export type SqlValue = null | number | string | boolean;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

/** Opens (or creates) the database of a "sqlite:<absolute path>" URL; resolves with the URL. */
export const loadDatabase = (db: string): Promise<string> => invoke<string>("sql.load", { db });

/** Runs a text of one or more statements; `values` are bound positionally as `$1`, `$2`, ... */
export const executeSql = (db: string, query: string, values: SqlValue[] = []): Promise<ExecuteResult> =>
  invoke<ExecuteResult>("sql.execute", { db, query, values });

/** Rows of the last reading statement, keyed by column name; BLOBs arrive as byte lists. */
export const selectSql = <T>(db: string, query: string, values: SqlValue[] = []): Promise<T[]> =>
  invoke<T[]>("sql.select", { db, query, values });

export const closeDatabaseHandle = (db: string): Promise<void> => invoke("sql.close", { db });
