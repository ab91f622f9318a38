// Search inside transcripts through the full-text index: the expression built from what
// the user typed, the two queries, and the marked pieces of a snippet.
import type { Connection } from "../db/LibraryDatabase";

export interface SnippetRow {
  meetingId: number;
  segmentId: number;
  start: number;
  snippet: string;
}

export interface MeetingHit {
  meetingId: number;
  title: string;
  startedAt: string;
  hitCount: number;
  firstHitAt: number;
  snippets: SnippetRow[];
}

/** Phrases for every word run but the last, which matches as a prefix; none under 2 characters. */
export function buildTranscriptQuery(typed: string): string | null {
  const trimmed = typed.trim();
  if (trimmed.length < 2) return null;
  const runs = trimmed.match(/[\p{L}\p{N}_]+/gu);
  if (!runs) return null;
  return runs
    .map((run, index) => (index === runs.length - 1 ? `${run}*` : `"${run.replace(/"/g, '""')}"`))
    .join(" AND ");
}

export const hitsSql = `SELECT m.id AS meeting_id, m.title, m.started_at,
  COUNT(DISTINCT s.id) AS hit_count, MIN(s.start) AS first_hit_at
FROM segment_search AS search
JOIN segments AS s ON s.id = search.rowid
JOIN meetings AS m ON m.id = s.meeting_id
WHERE segment_search MATCH $1 AND s.deleted_at IS NULL AND m.status = 'ready'
GROUP BY m.id, m.title, m.started_at
ORDER BY m.started_at DESC, m.id DESC
LIMIT 50`;

export const snippetSql = (restricted: boolean) => `SELECT s.meeting_id, s.id AS segment_id, s.start,
  snippet(segment_search, '<b>', '</b>', '…', 0, 12) AS snippet
FROM segment_search AS search
JOIN segments AS s ON s.id = search.rowid
JOIN meetings AS m ON m.id = s.meeting_id
WHERE segment_search MATCH $1 AND s.deleted_at IS NULL AND m.status = 'ready'${restricted ? " AND s.meeting_id = $2" : ""}
ORDER BY m.started_at DESC, s.start, s.id
LIMIT ${restricted ? 2 : 200}`;

interface RawSnippet {
  meeting_id: number;
  segment_id: number;
  start: number;
  snippet: string;
}

const toSnippet = (row: RawSnippet): SnippetRow => ({
  meetingId: row.meeting_id,
  segmentId: row.segment_id,
  start: row.start,
  snippet: row.snippet,
});

/**
 * Both queries; `current` says whether the search is still wanted after each await (a
 * superseded search ends early with null).
 */
export async function searchTranscripts(db: Connection, expression: string | null, current: () => boolean): Promise<MeetingHit[] | null> {
  if (expression === null) return [];
  const [hits, snippets] = await Promise.all([
    db.select<{ meeting_id: number; title: string; started_at: string; hit_count: number; first_hit_at: number }>(hitsSql, [expression]),
    db.select<RawSnippet>(snippetSql(false), [expression]),
  ]);
  if (!current()) return null;
  // A meeting whose snippets fell outside the first answer's rows gets its own query; they
  // are asked for together, so their trips through the shell overlap instead of adding up.
  const own = await Promise.all(
    hits.map(async (hit) => {
      const found = snippets.filter((row) => row.meeting_id === hit.meeting_id).slice(0, 2);
      if (found.length >= Math.min(2, hit.hit_count)) return found;
      return db.select<RawSnippet>(snippetSql(true), [expression, hit.meeting_id]);
    }),
  );
  if (!current()) return null;
  return hits.map((hit, index) => ({
    meetingId: hit.meeting_id,
    title: hit.title,
    startedAt: hit.started_at,
    hitCount: hit.hit_count,
    firstHitAt: hit.first_hit_at,
    snippets: own[index].slice(0, 2).map(toSnippet),
  }));
}

/** Marked and plain pieces of a snippet; the tags never reach the page as markup. */
export function snippetPieces(snippet: string): Array<{ text: string; marked: boolean }> {
  const pieces: Array<{ text: string; marked: boolean }> = [];
  let rest = snippet;
  while (rest !== "") {
    const open = rest.indexOf("<b>");
    const close = open < 0 ? -1 : rest.indexOf("</b>", open + 3);
    if (open < 0 || close < 0) {
      pieces.push({ text: rest, marked: false });
      break;
    }
    if (open > 0) pieces.push({ text: rest.slice(0, open), marked: false });
    pieces.push({ text: rest.slice(open + 3, close), marked: true });
    rest = rest.slice(close + 4);
  }
  return pieces;
}
