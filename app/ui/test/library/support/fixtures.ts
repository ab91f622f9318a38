// Libraries of earlier versions, built from the migration files themselves.
import type Database from "../../sqlite/Database";
import { migrations } from "../../../src/db/Migrations";

/** Runs migrations 1..version as written, with the runner's bookkeeping rows. */
export function buildSchema(raw: Database, version: number): void {
  for (const migration of [...migrations].sort((a, b) => a.version - b.version)) {
    if (migration.version > version) break;
    raw.exec(migration.sql);
    raw.prepare("INSERT INTO meta (key, value) VALUES (?, ?)").run(`migration_applied_${migration.version}`, String(migration.version));
    raw.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?)").run(String(migration.version));
  }
}

/** Tables with their column names (a virtual table with its definition), indexes and triggers: the shape to compare. */
export function schemaShape(raw: Database): Record<string, string[]> {
  const shape: Record<string, string[]> = {};
  const objects = raw
    .prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'segment_search_%' OR type = 'trigger' ORDER BY name")
    .all() as Array<{ type: string; name: string; tbl_name: string; sql: string | null }>;
  for (const object of objects) {
    if (object.type === "table") {
      const columns = (raw.prepare(`PRAGMA table_info(${object.name})`).all() as Array<{ name: string }>).map((column) => column.name).sort();
      shape[`table ${object.name}`] = object.sql?.startsWith("CREATE VIRTUAL TABLE") ? [...columns, object.sql] : columns;
    } else {
      shape[`${object.type} ${object.name}`] = [object.tbl_name];
    }
  }
  return shape;
}

export function metaRows(raw: Database): Record<string, string> {
  const rows = raw.prepare("SELECT key, value FROM meta").all() as Array<{ key: string; value: string }>;
  return Object.fromEntries(rows.map((row) => [row.key, row.value]));
}
