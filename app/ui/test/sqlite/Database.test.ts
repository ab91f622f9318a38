// What the SQL addon and its better-sqlite3-like handle do beyond the shared SQL corpus:
// binding of prepared statements, handles used after closing or of the wrong kind, and
// values that cross as JSON.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { sqliteAddon } from "./addon";
import Database from "./Database";

let folder = "";
let db: Database;
beforeEach(() => {
  folder = mkdtempSync(join(tmpdir(), "tolvek-sqlite-"));
  db = new Database(join(folder, "test.db"));
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
});
afterEach(() => {
  db.close();
  rmSync(folder, { recursive: true, force: true });
});

describe("prepared statements", () => {
  it("bind lists, named objects and byte arrays", () => {
    const insert = db.prepare("INSERT INTO t (name, data) VALUES (?, @data)");
    expect(insert.reader).toBe(false);
    expect(insert.run("a", { data: Buffer.from([0, 255]) })).toEqual({ changes: 1, lastInsertRowid: 1 });
    expect(insert.run(["b"], { data: new Uint8Array(0) })).toEqual({ changes: 1, lastInsertRowid: 2 });
    db.prepare("INSERT INTO t (id, name) VALUES ($id, ?)").run(2n ** 40n, { id: 3 });
    const select = db.prepare("SELECT id, name, data FROM t WHERE id >= ? ORDER BY id");
    expect(select.reader).toBe(true);
    expect(select.all(1)).toEqual([
      { id: 1, name: "a", data: [0, 255] },
      { id: 2, name: "b", data: [] },
      { id: 3, name: "1099511627776", data: null },
    ]);
    expect(select.get(2)).toEqual({ id: 2, name: "b", data: [] });
    expect(select.get(4)).toBeUndefined();
  });

  const select = "SELECT ? AS a, @b AS b";
  it.each<[string, unknown[], RegExp]>([
    ["too few values", [], /^too few parameter values/],
    ["too many values", [1, 2, { b: 1 }], /^too many parameter values/],
    ["no object for a named one", [1], /^parameter @b needs an object/],
    ["a named one missing", [1, { c: 1 }], /^missing named parameter "b"/],
    ["an object as a value", [[{}], { b: 1 }], /^expected null, a boolean, a number or a string/],
    ["a BLOB of other than bytes", [new Float32Array(1), { b: 1 }], /^a BLOB must be a Uint8Array/],
    ["a BigInt beyond 64 bits", [2n ** 70n, { b: 1 }], /^a BigInt beyond 64 bits/],
  ])("refuse %s", (_name, values, error) => {
    expect(() => db.prepare(select).get(...values)).toThrow(error);
  });

  it("hold exactly one statement", () => {
    expect(() => db.prepare("SELECT 1; SELECT 2")).toThrow(/more than one statement/);
    expect(() => db.prepare("-- nothing")).toThrow(/no statement/);
    expect(db.prepare("SELECT 1 AS one; -- and a comment").get()).toEqual({ one: 1 });
    expect(() => db.prepare("SELECT * FROM nowhere")).toThrow("(code: 1) no such table: nowhere");
  });

  it("end their read when they stop at the first row, so another connection can write", () => {
    db.exec("INSERT INTO t (name) VALUES ('a'), ('b')");
    expect(db.prepare("SELECT name FROM t ORDER BY id").get()).toEqual({ name: "a" });
    const other = new Database(join(folder, "test.db"));
    try {
      expect(() => other.exec("PRAGMA busy_timeout = 0; INSERT INTO t (name) VALUES ('c')")).not.toThrow();
    } finally {
      other.close();
    }
  });
});

describe("handles", () => {
  it("refuse every use once their database is closed", () => {
    const statement = db.prepare("SELECT 1");
    const handle = sqliteAddon().open(join(folder, "other.db"));
    sqliteAddon().close(handle);
    db.close();
    expect(() => statement.get()).toThrow("the database connection is closed");
    expect(() => db.prepare("SELECT 1")).toThrow("the database connection is closed");
    expect(() => sqliteAddon().select(handle, "SELECT 1", [])).toThrow("the database connection is closed");
    expect(() => db.close()).not.toThrow();
  });

  it("must be of their kind", () => {
    const handle = sqliteAddon().open(join(folder, "other.db"));
    const statement = sqliteAddon().prepare(handle, "SELECT 1");
    expect(() => sqliteAddon().select({}, "SELECT 1", [])).toThrow(TypeError);
    expect(() => sqliteAddon().execute(statement as never, "SELECT 1", [])).toThrow("expected a database");
    expect(() => sqliteAddon().run({ reader: false }, [])).toThrow("expected a statement");
    expect(() => sqliteAddon().all(handle as never, [])).toThrow("expected a statement");
    sqliteAddon().close(handle);
  });
});

describe("the SQL service's values", () => {
  it("cross as the page's JSON does", () => {
    const handle = sqliteAddon().open(join(folder, "test.db"));
    try {
      expect(sqliteAddon().select(handle, "SELECT $1 AS a, $2 AS b, $3 AS c, $4 AS d", [new Date(0), NaN, undefined, -0])).toEqual([
        { a: "1970-01-01T00:00:00.000Z", b: null, c: null, d: 0 },
      ]);
      expect(() => sqliteAddon().select(handle, "SELECT $1", [1n])).toThrow(TypeError);
    } finally {
      sqliteAddon().close(handle);
    }
  });
});

describe("transactions", () => {
  it("roll back when their function throws", () => {
    const insert = db.prepare("INSERT INTO t (name) VALUES (?)");
    const both = db.transaction((first: string, second: string) => {
      insert.run(first);
      if (second === "") throw new Error("no second name");
      insert.run(second);
    });
    both("a", "b");
    expect(() => both("c", "")).toThrow("no second name");
    expect(db.prepare("SELECT name FROM t ORDER BY id").all()).toEqual([{ name: "a" }, { name: "b" }]);
  });
});
