// Library figures on a large generated library: 5,000 meetings and 1,000,000 segments.
// Each figure is one JSON line with its goal and, as reference, the same SQL run directly
// on the file (what the shell's SQL service costs on top shows as the difference).
// BENCH_PARTS (a comma list of "generated", "dictionary", "seeded"; all by default) picks
// the parts that run.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { getDatabase, resetLibraryDatabase, setStartupObserver } from "../../app/ui/src/db/LibraryDatabase";
import { useTransport } from "../../app/ui/src/host";
import { storeProcessed, type ProcessedSegment } from "../../app/ui/src/meetings/ProcessingResults";
import { replaceRules, saveRule } from "../../app/ui/src/dictionary/DictionaryStore";
import { countUnassignedLabels, listMeetingAttendees, listMeetings } from "../../app/ui/src/meetings/MeetingStore";
import { buildTranscriptQuery, findHits, firstSnippetsSql, searchTranscripts, type RawHit } from "../../app/ui/src/meetings/list/TranscriptSearch";
import type { Connection } from "../../app/ui/src/db/LibraryDatabase";
import { FakeHost } from "../../app/ui/test/fakeHost/FakeHost";
import Database from "../../app/ui/test/sqlite/Database";

const MEETINGS = Number(process.env.BENCH_MEETINGS ?? 5000);
const SEGMENTS_PER_MEETING = Number(process.env.BENCH_SEGMENTS_PER_MEETING ?? 200);
const RUNS = 5;
const PARTS = new Set((process.env.BENCH_PARTS ?? "generated,dictionary,seeded").split(",").map((part) => part.trim()));
// The tours' library grown to about 1,000,000 segments (some 250 per meeting), with its three-hour meeting.
const SEEDED_MEETINGS = Number(process.env.BENCH_SEEDED_MEETINGS ?? 4300);
// The list searches from the second typed letter: besides whole words, the first letters of
// each library's most common words, and a last word of one letter.
const GENERATED_QUERIES = ["budget rev", "th", "the", "we", "wi", "an", "re"];
const SEEDED_QUERIES = ["budget", "the", "th", "to", "an", "we", "tw", "yo", "we a"];

const vocabulary = (
  "budget review roadmap launch customer pricing hiring design release planning metrics feedback " +
  "quarter numbers team deadline risk scope testing onboarding partner contract support migration " +
  "the and we should then next call about with for this that will have"
).split(" ");

function sentence(seed: number, length: number): string {
  const words: string[] = [];
  let x = seed;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    words.push(vocabulary[x % vocabulary.length]);
  }
  return words.join(" ");
}

function wordsJson(text: string, start: number, end: number): string {
  const tokens = text.split(" ");
  const step = (end - start) / tokens.length;
  return JSON.stringify(tokens.map((w, i) => ({ w, s: +(start + i * step).toFixed(2), e: +(start + (i + 1) * step).toFixed(2) })));
}

/** Runs a write text statement by statement on the file itself, binding "$n" by name. */
function directExecute(raw: Database, text: string, values: unknown[]): void {
  for (const statement of text.split(/;\n/)) {
    if (statement.trim() === "") continue;
    const names = [...new Set([...statement.matchAll(/\$(\d+)/g)].map((match) => match[1]))];
    const bound = Object.fromEntries(names.map((name) => [name, values[Number(name) - 1] ?? null]));
    raw.prepare(statement).run(...(names.length === 0 ? [] : [bound]));
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timed(run: () => unknown): Promise<number> {
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    await run();
    times.push(performance.now() - start);
  }
  return median(times);
}

/** One figure; `reference` is the same SQL run directly, null where there is no one statement to run. */
function line(what: string, value: number, goal: number, reference: number | null, extra: Record<string, unknown> = {}) {
  const round = (v: number) => Math.round(v * 100) / 100;
  const direct = reference === null ? {} : { reference_direct_sql_ms: round(reference) };
  console.log(JSON.stringify({ what, value: round(value), unit: "ms", goal, ...direct, ...extra }));
}

function fill(raw: Database): void {
  const meeting = raw.prepare(
    `INSERT INTO meetings (id, folder, title, started_at, ended_at, duration_s, status, updated_at, created_at, model_id_embedding)
     VALUES (?, ?, ?, ?, ?, ?, 'ready', ?, ?, 'embed-1')`,
  );
  const speaker = raw.prepare("INSERT INTO speakers (id, display_name, is_me, created_at, updated_at) VALUES (?, ?, 0, ?, ?)");
  const segment = raw.prepare(
    `INSERT INTO segments (meeting_id, track, start, end, speaker_id, diar_label, text, words, assignment)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const start = Date.parse("2020-01-01T09:00:00.000Z");
  raw.transaction(() => {
    for (let s = 0; s < 200; s++) speaker.run(1000 + s, `Person ${s}`, "2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00.000Z");
    for (let m = 1; m <= MEETINGS; m++) {
      const at = new Date(start + m * 6 * 3600_000).toISOString();
      meeting.run(m, `2020 meeting ${m}`, `Meeting ${m}`, at, at, SEGMENTS_PER_MEETING * 4, at, at);
      for (let i = 0; i < SEGMENTS_PER_MEETING; i++) {
        const mic = i % 2 === 0;
        const text = sentence(m * 7919 + i, 6);
        const from = i * 4;
        const assigned = !mic && i % 4 === 1;
        segment.run(
          m,
          mic ? "mic" : "system",
          from,
          from + 3.5,
          mic ? 1 : assigned ? 1000 + ((m + i) % 200) : null,
          mic ? null : `SPEAKER_${i % 3}`,
          text,
          wordsJson(text, from, from + 3.5),
          mic ? "channel" : assigned ? "human_confirmed" : "unassigned",
        );
      }
    }
  })();
}

/** One processed 2-hour meeting: both tracks, a segment every 4 s, voiceprints on the system track. */
function twoHourRun(): ProcessedSegment[] {
  const segments: ProcessedSegment[] = [];
  for (let from = 0; from < 7200; from += 4) {
    for (const track of ["mic", "system"] as const) {
      const text = sentence(from * 31 + (track === "mic" ? 1 : 2), 9);
      const start = track === "mic" ? from : from + 2;
      const vector = new Array<number>(256).fill(0);
      vector[from % 256] = 1;
      segments.push({
        track,
        start,
        end: start + 1.9,
        diar_label: track === "system" ? `SPEAKER_${from % 5}` : null,
        text,
        words: JSON.parse(wordsJson(text, start, start + 1.9)),
        embedding: track === "system" ? vector : null,
        mic_rms_dbfs: track === "mic" ? -30 : null,
      });
    }
  }
  return segments;
}


export async function main(): Promise<void> {
  if (PARTS.has("generated")) await generatedLibrary();
  if (PARTS.has("dictionary")) await dictionaryReplay();
  if (PARTS.has("seeded")) await seededLibrarySearch();
}

async function generatedLibrary(): Promise<void> {
  const host = new FakeHost();
  try {
    useTransport(host.connect("main"));
    resetLibraryDatabase();
    const db = await openQuietly();
    const raw = new Database(join(host.bases.appData, "tolvek.db"));
    const built = performance.now();
    fill(raw);
    raw.exec("ANALYZE");
    const segments = (raw.prepare("SELECT count(*) AS n FROM segments").get() as { n: number }).n;
    console.log(
      JSON.stringify({ what: "library_built", meetings: MEETINGS, segments, seconds: Math.round((performance.now() - built) / 100) / 10 }),
    );

    // The same statements, bound by name as the shell binds "$1".
    const direct = (sql: string, ...values: unknown[]) => () =>
      raw.prepare(sql).all(...(values.length === 0 ? [] : [Object.fromEntries(values.map((value, i) => [String(i + 1), value]))]));
    const list = await timed(() => listMeetings());
    const listRef = await timed(direct("SELECT * FROM meetings ORDER BY started_at DESC, id DESC"));
    line("meetings_list_first_page", list, 100, listRef, { rows: MEETINGS });
    const withPeople = await timed(() => Promise.all([listMeetings(), listMeetingAttendees(), countUnassignedLabels()]));
    line("meetings_list_with_attendees_and_unassigned", withPeople, 100, listRef, {
      attendees_ms: Math.round((await timed(() => listMeetingAttendees())) * 100) / 100,
      unassigned_ms: Math.round((await timed(() => countUnassignedLabels())) * 100) / 100,
    });

    for (const typed of GENERATED_QUERIES) await searchFigures("generated", db, raw, typed);

    // The store, through the host; the write it sends is kept to run again directly.
    const run = twoHourRun();
    let sent: { query: string; values: unknown[] } | null = null;
    const execute = host.commands.get("sql.execute")!;
    host.commands.set("sql.execute", (call) => {
      const query = String(call.args.query);
      if (query.includes("processing_floor")) sent = { query, values: call.args.values as unknown[] };
      return execute(call);
    });
    const addMeeting = raw.prepare(
      `INSERT INTO meetings (id, folder, title, started_at, status, updated_at, created_at) VALUES (?, ?, 'Two hours', ?, 'processing', ?, ?)`,
    );
    const at = "2030-01-01T00:00:00.000Z";
    const stores: number[] = [];
    const directs: number[] = [];
    for (let i = 0; i < 6; i++) {
      const id = MEETINGS + 1 + i;
      addMeeting.run(id, `two hours ${i}`, at, at, at);
      const start = performance.now();
      if (i % 2 === 0) {
        await storeProcessed(id, { modelIdAsr: "asr-1", modelIdDiar: "diar-1", modelIdEmbedding: "embed-1" }, run);
        stores.push(performance.now() - start);
      } else {
        const { query, values } = sent!;
        directExecute(raw, query, [id, ...values.slice(1)]);
        directs.push(performance.now() - start);
      }
    }
    line("store_processed_two_hour_meeting", median(stores), 1000, median(directs), {
      segments: run.length,
      voiceprints: run.filter((segment) => segment.embedding !== null).length,
    });
    raw.close();
  } finally {
    useTransport(null);
    host.dispose();
  }
}

// The dictionary's replay of stored transcripts, on the library of its page test: 100
// meetings of 200 segments. A new rule replays only the segments it can change (scan, then
// replay); an import re-derives every meeting. Each on a fresh copy of the library.
const REPLAY_MEETINGS = 100;
const REPLAY_SEGMENTS_PER_MEETING = 200;

function fillForReplay(raw: Database): void {
  const common = ["budget", "review", "ship", "plan", "numbers", "team", "call", "later"];
  const rare = ["teh", "Teh", "kubernetes", "roadmap"];
  const meeting = raw.prepare(
    `INSERT INTO meetings (id, folder, title, started_at, ended_at, duration_s, status, updated_at, created_at)
     VALUES (?, ?, ?, ?, ?, 1000, ?, ?, ?)`,
  );
  const insert = raw.prepare(
    "INSERT INTO segments (meeting_id, track, start, end, text, words, raw_text, raw_words, assignment) VALUES (?, 'system', ?, ?, ?, ?, ?, ?, 'unassigned')",
  );
  raw.transaction(() => {
    for (let m = 0; m < REPLAY_MEETINGS; m++) {
      const at = new Date(Date.UTC(2025, 0, 1) + m * 3_600_000).toISOString();
      meeting.run(m + 1, `replay ${m}`, `Replay ${m}`, at, at, m % 10 === 0 ? "error" : "ready", at, at);
      for (let i = 0; i < REPLAY_SEGMENTS_PER_MEETING; i++) {
        const n = m * REPLAY_SEGMENTS_PER_MEETING + i;
        const tokens = [0, 1, 2, 3, 4].map((k) => common[(n * 7 + k * 3 + (n >> 3)) % common.length]);
        if (n % 9 === 0) tokens[n % 5] = rare[(n / 9) % rare.length];
        if (n % 23 === 0) tokens[(n + 2) % 5] = "teh";
        const text = tokens.join(" ");
        const words = wordsJson(text, i * 5, i * 5 + 4);
        insert.run(m + 1, i * 5, i * 5 + 4, text, words, text, words);
      }
    }
  })();
}

async function dictionaryReplay(): Promise<void> {
  const figures: Record<"targeted" | "full", number[]> = { targeted: [], full: [] };
  for (let run = 0; run < RUNS; run++) {
    const host = new FakeHost();
    try {
      useTransport(host.connect("main"));
      await openQuietly();
      const raw = new Database(join(host.bases.appData, "tolvek.db"));
      fillForReplay(raw);
      let start = performance.now();
      await saveRule({ source: "teh", replacement: "the" });
      figures.targeted.push(performance.now() - start);
      start = performance.now();
      await replaceRules([
        { source: "kubernetes", replacement: "K8s" },
        { source: "roadmap", replacement: "road map" },
      ]);
      figures.full.push(performance.now() - start);
      raw.close();
    } finally {
      useTransport(null);
      host.dispose();
    }
  }
  const segments = REPLAY_MEETINGS * REPLAY_SEGMENTS_PER_MEETING;
  // Goals of about one and a half times the figures of a loaded 8-core machine (2.1 s and
  // 2.9 s): a five-fold slowdown misses them by far.
  line("dictionary_new_rule_targeted_replay", median(figures.targeted), 3000, null, { segments });
  line("dictionary_import_full_replay", median(figures.full), 6000, null, { segments, meetings: REPLAY_MEETINGS });
}

/** The library database of the host in use, without the start-up window's reports. */
async function openQuietly(): Promise<Connection> {
  resetLibraryDatabase();
  setStartupObserver({
    start: () => undefined,
    migrationStarted: () => undefined,
    migrationFinished: () => undefined,
    startupSettled: () => false,
    fail: async () => undefined,
  });
  return getDatabase();
}

/**
 * From the last key to the hits on the screen ("first results", which the list shows at
 * once) and to every hit's snippets ("all snippets"), as the list runs the search.
 */
async function searchFigures(library: string, db: Connection, raw: Database, typed: string): Promise<void> {
  const expression = buildTranscriptQuery(typed)!;
  const firsts: number[] = [];
  const totals: number[] = [];
  let hits = 0;
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    let first: number | null = null;
    const found = await searchTranscripts(db, expression, () => true, () => {
      first ??= performance.now() - start;
    });
    const total = performance.now() - start;
    firsts.push(first ?? total);
    totals.push(total);
    hits = found?.length ?? 0;
  }
  const bind = (values: unknown[]) => Object.fromEntries(values.map((value, i) => [String(i + 1), value]));
  const direct = (sql: string, values: unknown[]) => Promise.resolve(raw.prepare(sql).all(bind(values)) as RawHit[]);
  const directHits = await timed(() => findHits(direct, expression));
  const ids = JSON.stringify((await findHits(direct, expression)).map((hit) => hit.meeting_id));
  const directSnippets = await timed(() => raw.prepare(firstSnippetsSql).all(bind([expression, ids])));
  line("transcript_search_first_results", median(firsts), 150, directHits, { library, query: typed, hits });
  line("transcript_search_all_snippets", median(totals), 400, directHits + directSnippets, { library, query: typed, hits });
}

/** The library of the main window's tours, with its three-hour meeting newest of all. */
async function seededLibrarySearch(): Promise<void> {
  const host = new FakeHost();
  try {
    const path = join(host.bases.appData, "tolvek.db");
    // A library seeded before (BENCH_SEEDED_LIBRARY) saves minutes when figures are compared.
    const seeded = process.env.BENCH_SEEDED_LIBRARY;
    if (seeded && existsSync(seeded)) copyFileSync(seeded, path);
    else execFileSync("python3", [fileURLToPath(new URL("../../app/tests/seed-library.py", import.meta.url)), path, "--long", "--meetings", String(SEEDED_MEETINGS)]);
    useTransport(host.connect("main"));
    // A library of an earlier build is migrated as the application would at its start.
    const version = () => {
      const file = new Database(path);
      const row = file.prepare("SELECT value FROM meta WHERE key = 'schema_version'").get() as { value: string };
      file.close();
      return Number(row.value);
    };
    const from = version();
    const opening = performance.now();
    const db = await openQuietly();
    const to = version();
    if (to !== from) {
      console.log(JSON.stringify({ what: "library_migrated", from_version: from, to_version: to, seconds: Math.round((performance.now() - opening) / 100) / 10 }));
    }
    const raw = new Database(path);
    const segments = (raw.prepare("SELECT count(*) AS n FROM segments").get() as { n: number }).n;
    const meetings = (raw.prepare("SELECT count(*) AS n FROM meetings").get() as { n: number }).n;
    console.log(JSON.stringify({ what: "library_seeded", meetings, segments }));
    for (const typed of SEEDED_QUERIES) await searchFigures("seeded", db, raw, typed);
    raw.close();
  } finally {
    useTransport(null);
    host.dispose();
  }
}
