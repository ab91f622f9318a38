// Search inside transcripts through the full-text index: the expression built from what
// the user typed, the two queries, and the marked pieces of a snippet.
import { getDatabase, type Connection, type SqlValue } from "../../db/LibraryDatabase";
import { storedTimeSql } from "../../db/time";

/** A run of a snippet's text, and whether it is a match. */
export interface SnippetPiece {
  text: string;
  marked: boolean;
}

export interface SnippetRow {
  meetingId: number;
  segmentId: number;
  start: number;
  pieces: SnippetPiece[];
}

export interface MeetingHit {
  meetingId: number;
  title: string;
  startedAt: string;
  hitCount: number;
  firstHitAt: number;
  snippets: SnippetRow[];
}

/**
 * The most word runs a query keeps. The full-text index refuses an expression of a few
 * thousand terms ("FTS expression tree is too large"); a text pasted whole keeps its first
 * words and the one being typed, which no transcript line holds many more of anyway.
 */
export const QUERY_TERMS = 64;

/**
 * Whether typed text is long enough (2 characters) to search transcripts. Counted composed
 * and by code point: a letter typed with a combining accent, or an emoji, is one character.
 */
export const searchesTranscripts = (typed: string): boolean => [...typed.normalize("NFC").trim()].length >= 2;

/** Phrases for every word run but the last, which matches as a prefix; none under 2 characters. */
export function buildTranscriptQuery(typed: string): string | null {
  if (!searchesTranscripts(typed)) return null;
  // Left as typed: the index's tokenizer folds a decomposed accent as it folds a composed one,
  // and compares other scripts (Hangul jamo) only in the form they were stored in.
  const trimmed = typed.trim();
  // Combining marks belong to their word, as the tokenizer keeps them: a decomposed accent,
  // or a vowel sign of Devanagari or Arabic, never cuts a word in two.
  // A run without a letter or digit ("__") is no word to the index, and as a term of its
  // own it would match nothing, so that no line could match the whole query.
  const found = (trimmed.match(/[\p{L}\p{M}\p{N}_]+/gu) ?? []).filter((run) => /[\p{L}\p{N}]/u.test(run));
  if (found.length === 0) return null;
  const last = found[found.length - 1];
  const phrases = [...new Set(found.slice(0, -1))].slice(0, QUERY_TERMS - 1);
  return [...phrases.map((run) => `"${run.replace(/"/g, '""')}"`), `${last}*`].join(" AND ");
}

/** The meetings a search lists at most, newest first. */
export const HIT_MEETINGS = 50;

/**
 * How many of the newest ready meetings the first hit query looks at. When at least
 * `HIT_MEETINGS` of them match, they are the answer; otherwise the whole library is searched.
 */
export const RECENT_MEETINGS = 200;

// The hits are counted per meeting before the meetings are joined, and the segments are read
// through their narrow lookup index (the planner would take the wide table by its key).
// `among` narrows the hits, `meetings` the meetings they may belong to.
const countedHits = ({ head = "", column = "", among = "", meetings = "" }) => `${head}SELECT m.id AS meeting_id, m.title, m.started_at, h.hit_count, h.first_hit_at${column}
FROM (
  SELECT s.meeting_id, COUNT(*) AS hit_count, MIN(s.start) AS first_hit_at
  FROM segment_search AS search
  JOIN segments AS s INDEXED BY idx_segments_lookup ON s.id = search.docid
  WHERE segment_search MATCH $1 AND s.deleted_at IS NULL${among}
  GROUP BY s.meeting_id
) AS h
JOIN meetings AS m ON m.id = h.meeting_id${meetings}
ORDER BY ${storedTimeSql("m.started_at")} DESC, m.id DESC
LIMIT ${HIT_MEETINGS}`;

const hitsSql = countedHits({ meetings: "\nWHERE m.status = 'ready'" });

/**
 * The hits among the newest $2 ready meetings, and whether those are all the ready meetings.
 * A word found in nearly every segment has a million hits, and joining each to its segment
 * and sorting them by meeting is what takes the time: this reads only the hits from the
 * lowest segment id of those meetings on, and newer meetings' segments are the newer ones.
 * The index keeps the segments of each word and each short prefix newest first, so it stops
 * reading at that id instead of passing over the older hits. When their ids interleave with
 * older meetings' it is only slower, never different.
 */
const recentHitsSql = countedHits({
  head: `WITH recent AS (
  SELECT id FROM meetings WHERE status = 'ready' ORDER BY ${storedTimeSql("started_at")} DESC, id DESC LIMIT $2
)
`,
  column: ",\n  (SELECT COUNT(*) FROM recent) < $2 AS every_meeting",
  among: `
    AND search.docid >= (SELECT MIN(x.id) FROM segments AS x WHERE x.meeting_id IN recent)
    AND +s.meeting_id IN recent`,
});

/**
 * The first two snippets of each of the given meetings (their ids as a JSON array in $2),
 * in one query: the segments are numbered per meeting without their snippets, and the
 * snippet text is made only for the two that are kept, however many a meeting matches.
 * The meeting filter is kept off the lookup index (`+`): used there, it would probe the index
 * once per listed meeting for every hit. The full-text index stops reading at those
 * meetings' lowest segment id.
 */
// The index marks each match between these two control characters, which no one types into
// a transcript: a literal "<b>" in a segment stays text. A segment that holds one of them
// after all gets its snippet without marks rather than marks in the wrong places.
const MARK_OPEN = "\u0002";
const MARK_CLOSE = "\u0003";

export const firstSnippetsSql = `WITH listed AS (SELECT value AS id FROM json_each($2)),
lowest AS (SELECT MIN(y.id) AS id FROM segments AS y WHERE y.meeting_id IN listed)
SELECT s.meeting_id, s.id AS segment_id, s.start,
  snippet(segment_search, char(2), char(3), '…', 0, 12) AS snippet,
  instr(s.text, char(2)) > 0 OR instr(s.text, char(3)) > 0 AS unmarkable
FROM segment_search AS search
JOIN segments AS s INDEXED BY idx_segments_lookup ON s.id = search.docid
WHERE segment_search MATCH $1 AND search.docid >= (SELECT id FROM lowest) AND search.docid IN (
  SELECT id FROM (
    SELECT x.id, ROW_NUMBER() OVER (PARTITION BY x.meeting_id ORDER BY x.start, x.id) AS n
    FROM segment_search AS hit
    JOIN segments AS x INDEXED BY idx_segments_lookup ON x.id = hit.docid
    WHERE hit.segment_search MATCH $1 AND x.deleted_at IS NULL
      AND hit.docid >= (SELECT id FROM lowest)
      AND +x.meeting_id IN listed
  ) WHERE n <= 2)
ORDER BY s.meeting_id, s.start, s.id`;

export interface RawHit {
  meeting_id: number;
  title: string;
  started_at: string;
  hit_count: number;
  first_hit_at: number;
  every_meeting?: number;
}

/**
 * The meeting hits of the full-text expression, newest first: from the newest meetings when
 * they hold enough, else from the whole library. `select` runs one statement with its values.
 */
export async function findHits(select: (sql: string, values: SqlValue[]) => Promise<RawHit[]>, expression: string): Promise<RawHit[]> {
  const recent = await select(recentHitsSql, [expression, RECENT_MEETINGS]);
  if (recent.length === HIT_MEETINGS || recent.some((hit) => hit.every_meeting === 1)) return recent;
  return select(hitsSql, [expression]);
}

interface RawSnippet {
  meeting_id: number;
  segment_id: number;
  start: number;
  snippet: string;
  unmarkable: number;
}

const toSnippet = (row: RawSnippet): SnippetRow => ({
  meetingId: row.meeting_id,
  segmentId: row.segment_id,
  start: row.start,
  pieces: row.unmarkable ? [{ text: row.snippet.replace(/[\u0002\u0003]/g, ""), marked: false }] : snippetPieces(row.snippet),
});

/**
 * The meeting hits, then their snippets: `onHits` receives the hits (without snippets) as
 * soon as they are known, so they show while the snippets are made. `current` says whether
 * the search is still wanted after each await (a superseded search ends early with null).
 * Each hit's snippets are its first two matching segments in time order.
 */
export async function searchTranscripts(
  db: Connection,
  expression: string | null,
  current: () => boolean,
  onHits?: (hits: MeetingHit[]) => void,
): Promise<MeetingHit[] | null> {
  if (expression === null) return [];
  const found = await findHits((sql, values) => db.select<RawHit>(sql, values), expression);
  if (!current()) return null;
  const hits: MeetingHit[] = found.map((hit) => ({
    meetingId: hit.meeting_id,
    title: hit.title,
    startedAt: hit.started_at,
    hitCount: hit.hit_count,
    firstHitAt: hit.first_hit_at,
    snippets: [],
  }));
  if (hits.length === 0) return hits;
  onHits?.(hits);
  const snippets = await db.select<RawSnippet>(firstSnippetsSql, [expression, JSON.stringify(hits.map((hit) => hit.meetingId))]);
  if (!current()) return null;
  const byMeeting = new Map<number, SnippetRow[]>();
  for (const row of snippets) {
    const list = byMeeting.get(row.meeting_id) ?? [];
    list.push(toSnippet(row));
    byMeeting.set(row.meeting_id, list);
  }
  return hits.map((hit) => ({ ...hit, snippets: (byMeeting.get(hit.meetingId) ?? []).slice(0, 2) }));
}

/** `searchTranscripts` for what the user typed, in the library's database. */
export async function searchLibraryTranscripts(
  typed: string,
  current: () => boolean,
  onHits?: (hits: MeetingHit[]) => void,
): Promise<MeetingHit[] | null> {
  return searchTranscripts(await getDatabase(), buildTranscriptQuery(typed), current, onHits);
}

/** Marked and plain pieces of a snippet as the index marks it. */
function snippetPieces(snippet: string): SnippetPiece[] {
  const pieces: SnippetPiece[] = [];
  let rest = snippet;
  while (rest !== "") {
    const open = rest.indexOf(MARK_OPEN);
    const close = open < 0 ? -1 : rest.indexOf(MARK_CLOSE, open + 1);
    if (open < 0 || close < 0) {
      pieces.push({ text: rest, marked: false });
      break;
    }
    if (open > 0) pieces.push({ text: rest.slice(0, open), marked: false });
    pieces.push({ text: rest.slice(open + 1, close), marked: true });
    rest = rest.slice(close + 1);
  }
  return pieces;
}
