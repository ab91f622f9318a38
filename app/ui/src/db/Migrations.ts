/// <reference types="vite/client" />
// The schema of tolvek.db is built by numbered migrations. Before each one a planner looks
// at the schema as it really is, so that half-applied or otherwise committed upgrades are
// repaired or recorded instead of failing at every start.
import { errorText } from "../shared/errors";
import { writeTransaction, type Connection } from "./WriteTransaction";

export interface Migration {
  version: number;
  sql: string;
}

export interface SchemaStatus {
  currentVersion: number;
  pendingCount: number;
}

export type MigrationPlan =
  | { kind: "apply" | "repair" | "advance"; statements: string[] }
  | { kind: "refuse"; message: string };

/** A failure that reopening the application cannot fix. */
export class MigrationRefusalError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "MigrationRefusalError";
  }
}

/**
 * A library whose schema is newer than any this build knows: a later version of Tolvek wrote
 * it. Nothing of it is changed; that version opens it.
 */
export class NewerLibraryError extends MigrationRefusalError {
  constructor(
    readonly version: number,
    readonly latestKnown: number,
  ) {
    super(
      `Tolvek's library was written by a newer version of Tolvek (library version ${version}; this version of Tolvek reads up to ${latestKnown}). ` +
        "Tolvek has left it untouched. Install that newer version of Tolvek to open it.",
    );
    this.name = "NewerLibraryError";
  }
}

const files = import.meta.glob<string>("./migrations/*.sql", { query: "?raw", import: "default", eager: true });

/** The migrations compiled into the application; the version is the number before "_". */
export const migrations: Migration[] = Object.entries(files).map(([path, sql]) => ({
  version: Number((path.split("/").pop() ?? "").split("_")[0]),
  sql,
}));

export function pendingMigrations(currentVersion: number, list: Migration[] = migrations): Migration[] {
  const sorted = [...list].sort((a, b) => a.version - b.version);
  if (sorted.some((migration, index) => migration.version !== index + 1)) {
    throw new Error("Migration versions must be consecutive, starting at 1.");
  }
  if (Number.isInteger(currentVersion) && currentVersion > sorted.length) {
    throw new NewerLibraryError(currentVersion, sorted.length);
  }
  if (!Number.isInteger(currentVersion) || currentVersion < 0) {
    throw new Error("Unsupported database schema version.");
  }
  return sorted.filter((migration) => migration.version > currentVersion);
}

const META_TABLE = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
const SCHEMA_VERSION = "SELECT value FROM meta WHERE key = 'schema_version';";

export async function readSchemaVersion(db: Connection): Promise<number> {
  const rows = await db.select<{ value: unknown }>(SCHEMA_VERSION);
  return rows.length === 0 ? 0 : Number(rows[0].value);
}

export async function readSchemaStatus(db: Connection, list: Migration[] = migrations): Promise<SchemaStatus> {
  const meta = await db.select("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'meta'");
  const currentVersion = meta.length === 0 ? 0 : await readSchemaVersion(db);
  return { currentVersion, pendingCount: pendingMigrations(currentVersion, list).length };
}

/**
 * The schema's status read in one call after `setup` (statements that return no rows). Only
 * a library without the meta table makes it, as the first migration step would, so it reads
 * version 0 like one without the table: the shell lets nothing write to an existing library
 * until its whole check has passed, and this read is on the way to the first painted list.
 */
export async function openSchema(db: Connection, setup = "", list: Migration[] = migrations): Promise<SchemaStatus> {
  let rows: Array<{ value: unknown }>;
  try {
    rows = await db.select<{ value: unknown }>(`${setup}\n${SCHEMA_VERSION}`);
  } catch (error) {
    if (!errorText(error).includes("no such table: meta")) throw error;
    rows = await db.select<{ value: unknown }>(`${META_TABLE}\n${SCHEMA_VERSION}`);
  }
  const currentVersion = rows.length === 0 ? 0 : Number(rows[0].value);
  return { currentVersion, pendingCount: pendingMigrations(currentVersion, list).length };
}

async function columns(db: Connection, table: "meetings" | "segments"): Promise<Set<string>> {
  const rows = await db.select<{ name: string }>(`PRAGMA table_info(${table})`);
  return new Set(rows.map((row) => row.name));
}

async function schemaObjects(db: Connection, names: string[]): Promise<Map<string, string>> {
  const rows = await db.select<{ name: string; sql: string | null }>(
    `SELECT name, sql FROM sqlite_schema WHERE name IN (${names.map((_, i) => `$${i + 1}`).join(", ")})`,
    names,
  );
  return new Map(rows.map((row) => [row.name, row.sql ?? ""]));
}

const assignmentIndexes = [
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_assignment_events_assignment ON assignment_events(meeting_id,diar_label,kind) WHERE kind IN ('auto','review_accept');",
  "CREATE INDEX IF NOT EXISTS idx_assignment_events_speaker_kind ON assignment_events(speaker_id,kind);",
  "CREATE INDEX IF NOT EXISTS idx_assignment_events_corrected_kind ON assignment_events(corrected_from,kind);",
];

const dictionaryRulesTable =
  "CREATE TABLE dictionary_rules (id INTEGER PRIMARY KEY, source TEXT NOT NULL, replacement TEXT NOT NULL, normalized_source TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";

const segmentSearchObjects = [
  `CREATE VIRTUAL TABLE IF NOT EXISTS segment_search USING fts4(text, tokenize=unicode61 "remove_diacritics=2");`,
  "CREATE TRIGGER IF NOT EXISTS segment_search_ai AFTER INSERT ON segments WHEN new.deleted_at IS NULL AND coalesce(new.text, '') <> '' BEGIN INSERT INTO segment_search (rowid, text) VALUES (new.id, new.text); END;",
  "CREATE TRIGGER IF NOT EXISTS segment_search_ad AFTER DELETE ON segments BEGIN DELETE FROM segment_search WHERE rowid = old.id; END;",
  "CREATE TRIGGER IF NOT EXISTS segment_search_au AFTER UPDATE OF text, deleted_at ON segments BEGIN DELETE FROM segment_search WHERE rowid = old.id; INSERT INTO segment_search (rowid, text) SELECT new.id, new.text WHERE new.deleted_at IS NULL AND coalesce(new.text, '') <> ''; END;",
  // The index of an earlier path may lag behind the segments: fill it anew.
  "DELETE FROM segment_search;",
  "INSERT INTO segment_search (rowid, text) SELECT id, text FROM segments WHERE deleted_at IS NULL AND coalesce(text, '') <> '';",
];

/** Missing columns as their ALTER statements: "repair" with them, or "advance" when none is missing. */
async function addMissingColumns(
  db: Connection,
  table: "meetings" | "segments",
  wanted: Array<[name: string, type: string]>,
): Promise<MigrationPlan> {
  const present = await columns(db, table);
  const statements = wanted
    .filter(([name]) => !present.has(name))
    .map(([name, type]) => `ALTER TABLE ${table} ADD COLUMN ${name} ${type};`);
  return statements.length === 0 ? { kind: "advance", statements: [] } : { kind: "repair", statements };
}

export async function planMigration(db: Connection, migration: Migration): Promise<MigrationPlan> {
  const n = migration.version;
  const apply: MigrationPlan = { kind: "apply", statements: [migration.sql] };
  const claim = await db.select("SELECT 1 FROM meta WHERE key = $1", [`migration_applied_${n}`]);
  if (claim.length > 0) {
    return { kind: "refuse", message: `Migration ${n} has a committed claim but schema_version is behind.` };
  }
  switch (n) {
    case 1:
    case 2:
    case 4:
    case 7:
      return apply;
    case 3:
      return (await columns(db, "meetings")).has("model_id_embedding")
        ? { kind: "repair", statements: ["CREATE INDEX IF NOT EXISTS idx_embeddings_segment ON embeddings(segment_id);"] }
        : apply;
    case 5: {
      const objects = await schemaObjects(db, ["assignment_events", "assignment_events_new"]);
      const current = objects.get("assignment_events");
      if (objects.has("assignment_events_new")) {
        const names = current !== undefined ? "assignment_events and assignment_events_new" : "assignment_events_new";
        return { kind: "refuse", message: `Cannot repair migration 5 because conflicting objects exist: ${names}.` };
      }
      if (current === undefined) {
        return { kind: "refuse", message: "Cannot repair migration 5 because assignment_events is missing." };
      }
      return current.includes("'unassign'") ? { kind: "repair", statements: assignmentIndexes } : apply;
    }
    case 6: {
      const present = await columns(db, "segments");
      const statements: string[] = [];
      if (!present.has("raw_text")) statements.push("ALTER TABLE segments ADD COLUMN raw_text TEXT;");
      if (!present.has("raw_words")) statements.push("ALTER TABLE segments ADD COLUMN raw_words TEXT;");
      if (!present.has("dictionary_replacements")) {
        statements.push("ALTER TABLE segments ADD COLUMN dictionary_replacements INTEGER NOT NULL DEFAULT 0;");
      }
      const onlyUpdate = statements.length === 0;
      statements.push("UPDATE segments SET raw_text = COALESCE(raw_text, text), raw_words = COALESCE(raw_words, words);");
      const rulesTable = (await schemaObjects(db, ["dictionary_rules"])).has("dictionary_rules");
      if (!rulesTable) statements.push(dictionaryRulesTable);
      return onlyUpdate && rulesTable ? { kind: "advance", statements: [] } : { kind: "repair", statements };
    }
    case 8:
      return addMissingColumns(db, "meetings", [
        ["input_name", "TEXT"],
        ["input_transport", "TEXT"],
      ]);
    case 9:
      return addMissingColumns(db, "segments", [["split_from", "INTEGER"]]);
    case 10:
      return addMissingColumns(db, "meetings", [["expected_speakers", "INTEGER"]]);
    case 11:
      return addMissingColumns(db, "segments", [
        ["manual_text", "TEXT"],
        ["manual_words", "TEXT"],
        ["deleted_at", "TEXT"],
      ]);
    case 12:
      return addMissingColumns(db, "segments", [["suppression_reason", "TEXT"]]);
    case 13:
      // An existing column (another build, a manual repair) would fail the plain ALTER at every start.
      return (await columns(db, "meetings")).has("root_directory") ? { kind: "advance", statements: [] } : apply;
    case 14: {
      const objects = await schemaObjects(db, [
        "segment_search",
        "segment_search_ai",
        "segment_search_ad",
        "segment_search_au",
      ]);
      return objects.size === 0 ? apply : { kind: "repair", statements: segmentSearchObjects };
    }
    case 17: {
      // A search table already built this way (by another build) is not rebuilt: on a large
      // library that takes a while, and its rows are the segments' own.
      const table = (await schemaObjects(db, ["segment_search"])).get("segment_search") ?? "";
      return table.includes('prefix="1,2,3"') && table.includes("order=DESC") ? { kind: "advance", statements: [] } : apply;
    }
    default:
      return apply;
  }
}

export async function applyMigration(
  db: Connection,
  migration: Migration,
  plan: Exclude<MigrationPlan, { kind: "refuse" }>,
): Promise<void> {
  // A failure goes back to the opening of the library, which ends the start-up with it.
  await writeTransaction(
    db,
    [
      // The claim: a second runner's insert rolls its whole transaction back.
      "INSERT OR ROLLBACK INTO meta (key, value) VALUES ($1, $2);",
      ...plan.statements,
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', $2);",
    ],
    [`migration_applied_${migration.version}`, String(migration.version)],
  );
}

export async function runMigrations(db: Connection, list: Migration[] = migrations): Promise<void> {
  pendingMigrations(0, list);
  await db.execute(META_TABLE);
  for (;;) {
    const [next] = pendingMigrations(await readSchemaVersion(db), list);
    if (next === undefined) return;
    const plan = await planMigration(db, next);
    if (plan.kind === "refuse") {
      if ((await readSchemaVersion(db)) >= next.version) continue;
      throw new MigrationRefusalError(plan.message);
    }
    try {
      await applyMigration(db, next, plan);
    } catch (error) {
      if ((await readSchemaVersion(db)) >= next.version) continue;
      throw error;
    }
  }
}
