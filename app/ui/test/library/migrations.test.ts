// The schema runner on real files: fresh libraries, older ones built from the migration
// files, and damaged ones that must be repaired, advanced or refused.
import type Database from "../sqlite/Database";
import { afterEach, describe, expect, it } from "vitest";
import { getDatabase, loadConnection, setStartupObserver } from "../../src/db/LibraryDatabase";
import {
  MigrationRefusalError,
  migrations,
  pendingMigrations,
  planMigration,
  readSchemaStatus,
  runMigrations,
} from "../../src/db/Migrations";
import { buildSchema, metaRows, schemaShape } from "./support/fixtures";
import { databasePath, openLibrary, openRaw, quietObserver, startHost, stopHost, type Library } from "./support/library";

type Prepare = (raw: Database) => void;

let opened: Library | null = null;
afterEach(() => {
  if (opened) stopHost(opened.host, opened.raw);
  opened = null;
});

async function open(prepare?: (raw: Database) => void): Promise<Library> {
  opened = await openLibrary(prepare);
  return opened;
}

/** A library file prepared by `prepare`, connected but not migrated. */
async function unmigrated(prepare: Prepare): Promise<Library> {
  const host = startHost("main");
  const raw = openRaw(host);
  prepare(raw);
  const db = await loadConnection(`sqlite:${databasePath(host)}`);
  opened = { host, raw, db, dbPath: databasePath(host) };
  return opened;
}

/** Opens a library whose preparation leaves it so that the runner must refuse or fail. */
async function openFailing(prepare: (raw: Database) => void): Promise<{ error: unknown; raw: Database }> {
  const host = startHost("main");
  const raw = openRaw(host);
  prepare(raw);
  setStartupObserver(quietObserver());
  const error = await getDatabase().then(
    () => null,
    (failure: unknown) => failure,
  );
  opened = { host, raw, db: null as never, dbPath: databasePath(host) };
  return { error, raw };
}

let freshShape: Record<string, string[]> | null = null;
async function fresh(): Promise<Record<string, string[]>> {
  if (freshShape === null) {
    const library = await open();
    freshShape = schemaShape(library.raw);
    stopHost(library.host, library.raw);
    opened = null;
  }
  return freshShape;
}

describe("a fresh library", () => {
  it("migrates to version 18 with its claim rows and seed rows", async () => {
    const { raw } = await open();
    const meta = metaRows(raw);
    expect(meta.schema_version).toBe("18");
    expect(Object.keys(meta).filter((key) => key.startsWith("migration_applied_")).sort()).toEqual(
      Array.from({ length: 18 }, (_, i) => `migration_applied_${i + 1}`).sort(),
    );
    expect(raw.prepare("SELECT display_name, is_me FROM speakers").all()).toEqual([{ display_name: "Me", is_me: 1 }]);
    expect(raw.prepare("SELECT key, value FROM settings ORDER BY key").all()).toEqual([
      { key: "default_excludes_removed", value: "[]" },
      { key: "default_excludes_version", value: "0" },
      {
        key: "excluded_bundle_ids",
        value:
          '["com.apple.systempreferences","dev.duzodozi.rariva","com.apple.Siri","com.apple.SiriNCService","ai.krisp.krispMac","com.electron.wispr-flow","com.superduper.superwhisper"]',
      },
    ]);
  });

  it("keeps the search index equal to the visible, non-empty texts", async () => {
    const { raw } = await open();
    raw.exec(`INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at)
              VALUES (1, 'f', 't', 'x', 'ready', 'x', 'x')`);
    const insert = raw.prepare(
      "INSERT INTO segments (id, meeting_id, track, start, end, text, assignment, deleted_at) VALUES (?, 1, 'mic', 0, 1, ?, 'channel', ?)",
    );
    insert.run(1, "budget review", null);
    insert.run(2, "", null);
    insert.run(3, "hidden budget", "2025-01-01T00:00:00.000Z");
    const hits = () =>
      (raw.prepare("SELECT rowid FROM segment_search WHERE segment_search MATCH 'budget' ORDER BY rowid").all() as Array<{ rowid: number }>).map(
        (row) => row.rowid,
      );
    expect(hits()).toEqual([1]);
    raw.exec("UPDATE segments SET deleted_at = 'now' WHERE id = 1");
    expect(hits()).toEqual([]);
    raw.exec("UPDATE segments SET deleted_at = NULL WHERE id IN (1, 3)");
    expect(hits()).toEqual([1, 3]);
    raw.exec("DELETE FROM segments WHERE id = 3");
    expect(hits()).toEqual([1]);
  });

  it("two runners on one file both finish: the loser of each claim carries on", async () => {
    const { db, raw } = await unmigrated((file) => buildSchema(file, 3));
    await Promise.all([runMigrations(db), runMigrations(db)]);
    expect(metaRows(raw).schema_version).toBe("18");
  });
});

describe("older libraries", () => {
  it.each(Array.from({ length: 17 }, (_, i) => i + 1))("a library at version %i reaches the fresh schema", async (version) => {
    const expected = await fresh();
    const { raw } = await open((file) => buildSchema(file, version));
    expect(metaRows(raw).schema_version).toBe("18");
    expect(schemaShape(raw)).toEqual(expected);
  });

  it("keeps rows through the rebuild of assignment_events and copies raw text for the dictionary", async () => {
    const { raw } = await open((file) => {
      buildSchema(file, 4);
      file.exec(`
        INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at) VALUES (1, 'f', 't', 'x', 'ready', 'x', 'x');
        INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (7, 'Dana', 'x', 'x');
        INSERT INTO assignment_events (id, meeting_id, diar_label, speaker_id, score, rule, kind, created_at)
          VALUES (42, 1, 'SPEAKER_0', 7, 0.8, 'r', 'auto', 'x');
        INSERT INTO segments (meeting_id, track, start, end, text, words, assignment)
          VALUES (1, 'system', 0, 1, 'hello', '[]', 'unassigned');`);
    });
    expect(raw.prepare("SELECT id, kind FROM assignment_events").all()).toEqual([{ id: 42, kind: "auto" }]);
    expect(raw.prepare("SELECT raw_text, raw_words, dictionary_replacements FROM segments").get()).toEqual({
      raw_text: "hello",
      raw_words: "[]",
      dictionary_replacements: 0,
    });
    expect(raw.prepare("SELECT count(*) AS n FROM segment_search WHERE segment_search MATCH 'hello'").get()).toEqual({ n: 1 });
  });
});

// The search table as the last migration builds it.
const prefixedSearchTable = /CREATE VIRTUAL TABLE[^;]*;/.exec(migrations.find((migration) => migration.version === 17)!.sql)![0];

describe("the search index with its prefixes", () => {
  // Plain words, a prefix of several words, of one letter, an accented form, and words
  // joined: the hits each gives before and after the rebuild.
  const expressions = ["budget", "bu*", "b*", "bud*", "cafe*", '"our" AND b*', '"early" AND bu*'];
  const hitsOf = (raw: Database) =>
    expressions.map((expression) =>
      (raw.prepare("SELECT rowid FROM segment_search WHERE segment_search MATCH $e ORDER BY rowid").all({ e: expression }) as Array<{ rowid: number }>).map(
        (row) => row.rowid,
      ),
    );
  const version16 = (file: Database) => {
    buildSchema(file, 16);
    file.exec("INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at) VALUES (1, 'f', 't', 'x', 'ready', 'x', 'x')");
    const insert = file.prepare("INSERT INTO segments (meeting_id, track, start, end, text, assignment, deleted_at) VALUES (1, 'mic', ?, ?, ?, 'channel', ?)");
    const words = ["budget", "build", "bus", "abuse", "plans", "Café", "busy budget", "early budget"];
    for (let i = 0; i < 400; i++) insert.run(i, i + 1, i % 7 === 3 ? "" : `our ${words[i % words.length]} ${i}`, i % 5 === 0 ? "2025-01-01T00:00:00.000Z" : null);
  };

  it("is rebuilt with the same hits, and a fault in the rebuild keeps the library as it was", async () => {
    const { db, raw, host } = await unmigrated(version16);
    const before = hitsOf(raw);
    expect(before.every((hits) => hits.length > 0)).toBe(true);
    const oldTable = raw.prepare("SELECT sql FROM sqlite_schema WHERE name = 'segment_search'").get();
    // The rebuild fails after all its work, just before it would be committed.
    const execute = host.commands.get("sql.execute")!;
    host.commands.set("sql.execute", (call) => {
      const query = String(call.args.query);
      const failing = query.includes("order=DESC") ? query.replace(/COMMIT;\s*$/, "SELECT * FROM no_such_table;") : query;
      return execute({ ...call, args: { ...call.args, query: failing } });
    });
    await expect(runMigrations(db)).rejects.toThrow("no such table: no_such_table");
    expect(metaRows(raw).schema_version).toBe("16");
    expect(metaRows(raw).migration_applied_17).toBeUndefined();
    expect(raw.prepare("SELECT sql FROM sqlite_schema WHERE name = 'segment_search'").get()).toEqual(oldTable);
    expect(hitsOf(raw)).toEqual(before);

    host.commands.set("sql.execute", execute);
    await runMigrations(db);
    expect(metaRows(raw).schema_version).toBe("18");
    expect(raw.prepare("SELECT sql FROM sqlite_schema WHERE name = 'segment_search'").get()).toEqual({ sql: prefixedSearchTable.replace(/;$/, "") });
    expect(hitsOf(raw)).toEqual(before);
    // The index follows the segments as before.
    raw.exec("UPDATE segments SET text = 'bubble' WHERE id = 2");
    expect(raw.prepare("SELECT rowid FROM segment_search WHERE segment_search MATCH 'bub*'").all()).toEqual([{ rowid: 2 }]);
  });
});

describe("the meetings' speakers and unassigned labels", () => {
  type Counted = { meeting_id: number; speaker_id: number; segments: number };
  // Each meeting's speakers as the rows of meeting_speakers name them.
  const attendeesOf = (speakers: Counted[]) => {
    const ids = new Map<number, number[]>();
    for (const row of speakers) ids.set(row.meeting_id, [...(ids.get(row.meeting_id) ?? []), row.speaker_id]);
    return [...ids].map(([meeting, list]) => [meeting, list.sort((x, y) => x - y)]);
  };
  // Each summary row against the segments' own count of it.
  const summaries = (raw: Database) => ({
    speakers: raw.prepare("SELECT meeting_id, speaker_id, segments FROM meeting_speakers ORDER BY 1, 2").all(),
    labels: raw.prepare("SELECT meeting_id, diar_label, segments FROM meeting_unassigned_labels ORDER BY 1, 2").all(),
    attendees: (raw.prepare("SELECT meeting_id, speakers FROM meeting_attendees ORDER BY 1").all() as Array<{ meeting_id: number; speakers: string }>).map(
      (row) => [row.meeting_id, (JSON.parse(row.speakers) as number[]).sort((a, b) => a - b)],
    ),
  });
  const counted = (raw: Database) => {
    const speakers = raw
      .prepare(
        `SELECT meeting_id, speaker_id, COUNT(*) AS segments FROM segments WHERE deleted_at IS NULL AND speaker_id IS NOT NULL
         GROUP BY 1, 2 ORDER BY 1, 2`,
      )
      .all() as Counted[];
    const labels = raw
      .prepare(
        `SELECT meeting_id, diar_label, COUNT(*) AS segments FROM segments
         WHERE track = 'system' AND deleted_at IS NULL AND speaker_id IS NULL AND diar_label IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2`,
      )
      .all();
    return { speakers, labels, attendees: attendeesOf(speakers) };
  };
  const version17 = (file: Database) => {
    buildSchema(file, 17);
    file.exec(`
      INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at)
        VALUES (1, 'a', 't', 'x', 'ready', 'x', 'x'), (2, 'b', 't', 'x', 'ready', 'x', 'x'), (3, 'c', 't', 'x', 'ready', 'x', 'x');
      INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (7, 'Dana', 'x', 'x');
      INSERT INTO segments (meeting_id, track, start, end, speaker_id, diar_label, assignment, deleted_at) VALUES
        (1, 'mic', 0, 1, 1, NULL, 'channel', NULL), (1, 'mic', 1, 2, 1, NULL, 'channel', NULL),
        (1, 'system', 2, 3, 7, 'SPEAKER_0', 'auto', NULL), (1, 'system', 3, 4, NULL, 'SPEAKER_1', 'unassigned', NULL),
        (1, 'system', 4, 5, NULL, 'SPEAKER_1', 'unassigned', NULL), (1, 'system', 5, 6, NULL, 'SPEAKER_2', 'unassigned', 'x'),
        (2, 'system', 0, 1, 7, NULL, 'human_confirmed', 'x'), (2, 'mic', 1, 2, NULL, 'SPEAKER_4', 'channel', NULL),
        (2, 'system', 2, 3, NULL, 'SPEAKER_0', 'unassigned', NULL);`);
  };
  const leftovers: Array<[string, Prepare]> = [
    ["a library of version 17", version17],
    [
      "a library with a summary half made by another build",
      (file) => {
        version17(file);
        file.exec(`
          CREATE TABLE meeting_speakers (meeting_id INTEGER, speaker_id INTEGER, segments INTEGER);
          INSERT INTO meeting_speakers VALUES (3, 7, 4), (1, 1, 9);
          CREATE TABLE meeting_attendees (meeting_id INTEGER PRIMARY KEY, speakers TEXT);
          INSERT INTO meeting_attendees VALUES (3, '[7]');
          CREATE TRIGGER meeting_people_ad AFTER DELETE ON segments BEGIN DELETE FROM meeting_speakers; END;`);
      },
    ],
  ];

  it.each(leftovers)("%s gets them counted from its segments and kept by the triggers", async (_name, prepare) => {
    const { raw } = await open(prepare);
    expect(metaRows(raw).schema_version).toBe("18");
    expect(schemaShape(raw)).toEqual(await fresh());
    expect(summaries(raw)).toEqual({
      speakers: [
        { meeting_id: 1, speaker_id: 1, segments: 2 },
        { meeting_id: 1, speaker_id: 7, segments: 1 },
      ],
      labels: [
        { meeting_id: 1, diar_label: "SPEAKER_1", segments: 2 },
        { meeting_id: 2, diar_label: "SPEAKER_0", segments: 1 },
      ],
      attendees: [[1, [1, 7]]],
    });
    raw.exec(`
      UPDATE segments SET deleted_at = NULL WHERE meeting_id = 2;
      DELETE FROM segments WHERE meeting_id = 1 AND track = 'mic' AND start = 0;
      UPDATE segments SET speaker_id = 7 WHERE diar_label = 'SPEAKER_1';`);
    expect(summaries(raw)).toEqual(counted(raw));
  });
});

describe("partly migrated libraries", () => {
  const rebuiltEvents = `
    DROP TABLE assignment_events;
    CREATE TABLE assignment_events (id INTEGER PRIMARY KEY, meeting_id INTEGER NOT NULL, diar_label TEXT NOT NULL,
      speaker_id INTEGER NOT NULL, score REAL NOT NULL, rule TEXT NOT NULL,
      kind TEXT NOT NULL CHECK (kind IN ('auto','review_accept','correction','unassign')),
      corrected_from INTEGER, created_at TEXT NOT NULL);`;
  const repaired: Array<[string, number, Prepare, "repair" | "advance", string[] | null]> = [
    [
      "migration 3 with its column already there",
      2,
      (raw) => raw.exec("ALTER TABLE meetings ADD COLUMN model_id_embedding TEXT"),
      "repair",
      ["CREATE INDEX IF NOT EXISTS idx_embeddings_segment ON embeddings(segment_id);"],
    ],
    ["migration 5 over an already rebuilt table", 4, (raw) => raw.exec(rebuiltEvents), "repair", null],
    [
      "migration 6 with everything in place",
      5,
      (raw) =>
        raw.exec(`ALTER TABLE segments ADD COLUMN raw_text TEXT; ALTER TABLE segments ADD COLUMN raw_words TEXT;
          ALTER TABLE segments ADD COLUMN dictionary_replacements INTEGER NOT NULL DEFAULT 0;
          CREATE TABLE dictionary_rules (id INTEGER PRIMARY KEY, source TEXT NOT NULL, replacement TEXT NOT NULL,
            normalized_source TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);`),
      "advance",
      [],
    ],
    [
      "migration 6 with one column",
      5,
      (raw) => raw.exec("ALTER TABLE segments ADD COLUMN raw_text TEXT"),
      "repair",
      null,
    ],
    [
      "migration 8 with one of its columns",
      7,
      (raw) => raw.exec("ALTER TABLE meetings ADD COLUMN input_name TEXT"),
      "repair",
      ["ALTER TABLE meetings ADD COLUMN input_transport TEXT;"],
    ],
    ["migration 9 done elsewhere", 8, (raw) => raw.exec("ALTER TABLE segments ADD COLUMN split_from INTEGER"), "advance", []],
    [
      "migration 11 with deleted_at only",
      10,
      (raw) => raw.exec("ALTER TABLE segments ADD COLUMN deleted_at TEXT"),
      "repair",
      ["ALTER TABLE segments ADD COLUMN manual_text TEXT;", "ALTER TABLE segments ADD COLUMN manual_words TEXT;"],
    ],
    ["migration 13 done elsewhere", 12, (raw) => raw.exec("ALTER TABLE meetings ADD COLUMN root_directory TEXT"), "advance", []],
    [
      "migration 14 with its table and one trigger already there",
      13,
      (raw) =>
        raw.exec(`CREATE VIRTUAL TABLE segment_search USING fts4(text, tokenize=unicode61 "remove_diacritics=2");
          CREATE TRIGGER segment_search_ad AFTER DELETE ON segments BEGIN DELETE FROM segment_search WHERE rowid = old.id; END;`),
      "repair",
      null,
    ],
    ["migration 17 done elsewhere", 16, (raw) => raw.exec(`DROP TABLE segment_search; ${prefixedSearchTable}`), "advance", []],
  ];

  it.each(repaired)("%s", async (_name, version, damage, kind, statements) => {
    const expected = await fresh();
    const { db: connection, raw } = await unmigrated((file) => {
      buildSchema(file, version);
      damage(file);
    });
    const next = migrations.find((migration) => migration.version === version + 1)!;
    const plan = await planMigration(connection, next);
    expect(plan.kind).toBe(kind);
    if (statements !== null && plan.kind !== "refuse") expect(plan.statements).toEqual(statements);
    await runMigrations(connection);
    expect(metaRows(raw).schema_version).toBe("18");
    expect(schemaShape(raw)).toEqual(expected);
  });

  it("migration 6 advances without touching rows, and fills only what is missing otherwise", async () => {
    const { raw } = await open((file) => {
      buildSchema(file, 5);
      file.exec(`
        ALTER TABLE segments ADD COLUMN raw_text TEXT;
        INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at) VALUES (1, 'f', 't', 'x', 'ready', 'x', 'x');
        INSERT INTO segments (meeting_id, track, start, end, text, words, raw_text, assignment)
          VALUES (1, 'mic', 0, 1, 'shown', '[1]', 'engine text', 'channel'), (1, 'mic', 1, 2, 'plain', '[2]', NULL, 'channel');`);
    });
    expect(raw.prepare("SELECT raw_text, raw_words FROM segments ORDER BY id").all()).toEqual([
      { raw_text: "engine text", raw_words: "[1]" },
      { raw_text: "plain", raw_words: "[2]" },
    ]);
  });

  it("repairs the search index of migration 14 from the segments", async () => {
    const { raw } = await open((file) => {
      buildSchema(file, 13);
      file.exec(`
        CREATE VIRTUAL TABLE segment_search USING fts4(text, tokenize=unicode61 "remove_diacritics=2");
        INSERT INTO segment_search (rowid, text) VALUES (99, 'stale row');
        INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at) VALUES (1, 'f', 't', 'x', 'ready', 'x', 'x');
        INSERT INTO segments (id, meeting_id, track, start, end, text, assignment) VALUES (5, 1, 'mic', 0, 1, 'café latte', 'channel');`);
    });
    expect(raw.prepare("SELECT rowid FROM segment_search WHERE segment_search MATCH 'cafe OR stale'").all()).toEqual([{ rowid: 5 }]);
  });
});

describe("refusals and failures", () => {
  const leftover = `CREATE TABLE assignment_events_new (id INTEGER PRIMARY KEY)`;
  const cases: Array<[string, Prepare, string, boolean]> = [
    [
      "an interrupted rebuild of assignment_events",
      (raw) => {
        buildSchema(raw, 4);
        raw.exec(leftover);
      },
      "Cannot repair migration 5 because conflicting objects exist: assignment_events and assignment_events_new.",
      true,
    ],
    [
      "only the leftover table",
      (raw) => {
        buildSchema(raw, 4);
        raw.exec(`${leftover}; DROP TABLE assignment_events`);
      },
      "Cannot repair migration 5 because conflicting objects exist: assignment_events_new.",
      true,
    ],
    [
      "assignment_events missing",
      (raw) => {
        buildSchema(raw, 4);
        raw.exec("DROP TABLE assignment_events");
      },
      "Cannot repair migration 5 because assignment_events is missing.",
      true,
    ],
    [
      "a claim without its version",
      (raw) => {
        buildSchema(raw, 8);
        raw.exec("INSERT INTO meta (key, value) VALUES ('migration_applied_9', '9')");
      },
      "Migration 9 has a committed claim but schema_version is behind.",
      true,
    ],
    [
      "a library from a newer build",
      (raw) => {
        buildSchema(raw, 18);
        raw.exec("UPDATE meta SET value = '19' WHERE key = 'schema_version'");
      },
      "Tolvek's library was written by a newer version of Tolvek (library version 19; this version of Tolvek reads up to 18). Tolvek has left it untouched. Install that newer version of Tolvek to open it.",
      true,
    ],
    [
      "a version that is no number",
      (raw) => {
        buildSchema(raw, 3);
        raw.exec("UPDATE meta SET value = 'abc' WHERE key = 'schema_version'");
      },
      "Unsupported database schema version.",
      false,
    ],
  ];

  it.each(cases)("%s", async (_name, prepare, message, refused) => {
    let before = "";
    const { error, raw } = await openFailing((file) => {
      prepare(file);
      before = JSON.stringify(metaRows(file));
    });
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(message);
    expect(error instanceof MigrationRefusalError).toBe(refused);
    expect(JSON.stringify(metaRows(raw))).toBe(before);
    // The failure is recorded: the page does not try again.
    await expect(getDatabase()).rejects.toBe(error);
  });

  it("validates the migration list and reports what is pending", async () => {
    expect(() => pendingMigrations(0, [{ version: 1, sql: "" }, { version: 3, sql: "" }])).toThrow(
      "Migration versions must be consecutive, starting at 1.",
    );
    expect(pendingMigrations(12).map((migration) => migration.version)).toEqual([13, 14, 15, 16, 17, 18]);
    const { db } = await open((file) => buildSchema(file, 9));
    expect(await readSchemaStatus(db)).toEqual({ currentVersion: 18, pendingCount: 0 });
  });
});
