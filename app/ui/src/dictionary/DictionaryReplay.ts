// A rule change re-derives the displayed text of the stored segments it can affect.
// Only raw texts are scanned; full rows are fetched for the candidates only.
import { executeWrite, getDatabase, type Connection, type SqlValue } from "../db/LibraryDatabase";
import { nextTask } from "../db/nextTask";
import { nowIso } from "../db/time";
import { displayedText } from "../meetings/DisplayedText";
import { parameters } from "../meetings/TranscriptEdit";
import type { SegmentRow } from "../meetings/types";
import { rulesFor, type CompiledRules } from "./DictionaryRules";
import { perCharacterFold } from "./Folding";

export interface ReplayCounts {
  words: number;
  segments: number;
  meetings: number;
}

export type ReplayProgress = (completed: number, total: number, phase: "scan" | "replay") => void;

export interface ReplayPlan {
  statements: string[];
  counts: ReplayCounts;
  /** Changed meetings, ascending. */
  meetingIds: number[];
}

type ReplayRow = Pick<
  SegmentRow,
  "id" | "meeting_id" | "raw_text" | "raw_words" | "text" | "words" | "manual_text" | "manual_words" | "dictionary_replacements"
>;

const FETCH_CHUNK = 500;
const YIELD_AFTER_MS = 8;
const replayColumns = "id, meeting_id, raw_text, raw_words, text, words, manual_text, manual_words, dictionary_replacements";


/** Reports and yields to the event loop whenever 8 ms have passed, so the window keeps drawing. */
function pacer(total: number, phase: "scan" | "replay", progress?: ReplayProgress) {
  let last = performance.now();
  progress?.(0, total, phase);
  return {
    async tick(done: number) {
      if (performance.now() - last < YIELD_AFTER_MS) return;
      progress?.(done, total, phase);
      await nextTask();
      last = performance.now();
    },
    end: () => progress?.(total, total, phase),
  };
}

/** The update of one segment when its displayed text changes under `rules`, else null. */
export function rederive(
  row: ReplayRow,
  rules: CompiledRules,
  param: (value: SqlValue) => string,
): { statement: string; replacements: number } | null {
  const folded = perCharacterFold(row.raw_text ?? row.text ?? "");
  const shown = displayedText(row, rulesFor(folded, rules));
  const words = JSON.stringify(shown.words);
  if (shown.text === row.text && words === row.words && shown.replacements === row.dictionary_replacements) return null;
  return {
    statement: `UPDATE segments SET text = ${param(shown.text)}, words = ${param(words)}, dictionary_replacements = ${param(
      shown.replacements,
    )} WHERE id = ${param(row.id)};`,
    replacements: shown.replacements,
  };
}

async function fetchRows(db: Connection, ids: number[]): Promise<ReplayRow[]> {
  const rows: ReplayRow[] = [];
  for (let i = 0; i < ids.length; i += FETCH_CHUNK) {
    const chunk = ids.slice(i, i + FETCH_CHUNK);
    rows.push(
      ...(await db.select<ReplayRow>(
        `SELECT ${replayColumns} FROM segments WHERE id IN (${chunk.map((_, k) => `$${k + 1}`).join(", ")}) ORDER BY id`,
        chunk,
      )),
    );
  }
  return rows;
}

/**
 * The statements that bring every segment whose raw text contains one of `changedSources`
 * in line with `rules`, and one `updated_at` per changed meeting.
 */
export async function planTargetedReplay(
  changedSources: readonly string[],
  rules: CompiledRules,
  options: { param: (value: SqlValue) => string; now: string; exclude?: ReadonlySet<number>; progress?: ReplayProgress },
): Promise<ReplayPlan> {
  const db = await getDatabase();
  const needles = [...new Set(changedSources.map(perCharacterFold))];
  const scanned = await db.select<Pick<SegmentRow, "id" | "raw_text" | "text" | "manual_words">>(
    "SELECT id, raw_text, text, manual_words FROM segments ORDER BY id",
  );
  const scan = pacer(scanned.length, "scan", options.progress);
  const candidates: number[] = [];
  for (const [index, row] of scanned.entries()) {
    if (row.manual_words === null && !options.exclude?.has(row.id)) {
      const folded = perCharacterFold(row.raw_text ?? row.text ?? "");
      if (needles.some((needle) => folded.includes(needle))) candidates.push(row.id);
    }
    await scan.tick(index + 1);
  }
  scan.end();
  const rows = await fetchRows(db, candidates);
  const replay = pacer(rows.length, "replay", options.progress);
  const plan = emptyPlan();
  const meetings = new Set<number>();
  for (const [index, row] of rows.entries()) {
    const change = rederive(row, rules, options.param);
    if (change !== null) {
      plan.statements.push(change.statement);
      plan.counts.words += change.replacements;
      plan.counts.segments++;
      meetings.add(row.meeting_id);
    }
    await replay.tick(index + 1);
  }
  replay.end();
  addMeetingStamps(plan, meetings, options);
  return plan;
}

const emptyPlan = (): ReplayPlan => ({ statements: [], counts: { words: 0, segments: 0, meetings: 0 }, meetingIds: [] });

function addMeetingStamps(plan: ReplayPlan, meetings: Set<number>, options: { param: (value: SqlValue) => string; now: string }) {
  plan.meetingIds = [...meetings].sort((a, b) => a - b);
  plan.counts.meetings = plan.meetingIds.length;
  if (plan.meetingIds.length === 0) return;
  const now = options.param(options.now);
  for (const id of plan.meetingIds) plan.statements.push(`UPDATE meetings SET updated_at = ${now} WHERE id = ${options.param(id)};`);
}

/** Of `meetingIds`, those whose status is "ready", ascending. */
export async function readyMeetings(meetingIds: readonly number[]): Promise<number[]> {
  if (meetingIds.length === 0) return [];
  const db = await getDatabase();
  const rows = await db.select<{ id: number }>(
    `SELECT id FROM meetings WHERE status = 'ready' AND id IN (${meetingIds.map((_, i) => `$${i + 1}`).join(", ")}) ORDER BY id`,
    [...meetingIds],
  );
  return rows.map((row) => row.id);
}

/**
 * Re-derives every segment of the library after the rule statements. Without a progress
 * callback it is one transaction; with one, the rules commit first and then each meeting
 * on its own, so the window can show how far it got.
 */
export async function fullReplay(
  ruleStatements: string[],
  ruleValues: SqlValue[],
  rules: CompiledRules,
  progress?: (completed: number, total: number) => void,
): Promise<ReplayPlan> {
  const db = await getDatabase();
  const now = nowIso();
  const total = emptyPlan();
  if (progress === undefined) {
    const { values, param } = parameters([...ruleValues]);
    const rows = await db.select<ReplayRow>(`SELECT ${replayColumns} FROM segments ORDER BY id`);
    const meetings = new Set<number>();
    for (const row of rows) {
      const change = rederive(row, rules, param);
      if (change === null) continue;
      total.statements.push(change.statement);
      total.counts.words += change.replacements;
      total.counts.segments++;
      meetings.add(row.meeting_id);
    }
    addMeetingStamps(total, meetings, { param, now });
    await executeWrite(db, [...ruleStatements, ...total.statements], values);
    return total;
  }
  await executeWrite(db, ruleStatements, ruleValues);
  const meetingIds = (await db.select<{ meeting_id: number }>("SELECT DISTINCT meeting_id FROM segments ORDER BY meeting_id")).map(
    (row) => row.meeting_id,
  );
  progress(0, meetingIds.length);
  const changed = new Set<number>();
  for (const [done, meetingId] of meetingIds.entries()) {
    const rows = await db.select<ReplayRow>(`SELECT ${replayColumns} FROM segments WHERE meeting_id = $1 ORDER BY id`, [meetingId]);
    const { values, param } = parameters([]);
    const statements: string[] = [];
    for (let i = 0; i < rows.length; i++) {
      const change = rederive(rows[i], rules, param);
      if (change !== null) {
        statements.push(change.statement);
        total.counts.words += change.replacements;
        total.counts.segments++;
      }
      if ((i + 1) % 25 === 0) await nextTask();
    }
    if (statements.length > 0) {
      changed.add(meetingId);
      statements.push(`UPDATE meetings SET updated_at = ${param(now)} WHERE id = ${param(meetingId)};`);
      await executeWrite(db, statements, values);
    }
    progress(done + 1, meetingIds.length);
  }
  total.meetingIds = [...changed];
  total.counts.meetings = changed.size;
  return total;
}
