// A diagnostic of how well the trusted voiceprints separate the known speakers, and how
// each scoring rule would do at five thresholds. Speakers appear only as S1, S2, ...
import { counted } from "../shared/counted";
import { writeTextFile, mkdir } from "../host/fs";
import { writeClipboardText } from "../host/clipboard";
import { join } from "../host/path";
import { exportDirectory } from "../exports/MeetingFolders";
import { latestEmbeddingModel } from "../meetings/MeetingStore";
import { loadTrustedVoiceprints, type TrustedVoiceprint } from "./SpeakerMatcher";
import { cosineSimilarity, similarityByRule, voiceprintNorm, type ScoringRule } from "./Voiceprint";

export const reportRules: readonly ScoringRule[] = ["max", "mean_top_3", "centroid", "median_of_per_embedding_max"];
export const reportThresholds: readonly number[] = [0.55, 0.6, 0.65, 0.7, 0.75];

export interface Distribution {
  n: number;
  min: number;
  p10: number;
  p50: number;
  p90: number;
  max: number;
}

export interface ResultRow {
  rule: ScoringRule;
  threshold: number;
  correct: number;
  wrong: number;
  unassigned: number;
  gated: number;
}

export interface SpeakerMatchingReport {
  speakers: Array<{ label: string; count: number; meetings: number }>;
  sameSpeaker: Distribution | null;
  sameSpeakerWithinMeeting: Distribution | null;
  wrongSpeaker: Distribution | null;
  lomo: ResultRow[];
  lomoUnscorableSpeakers: number;
  splitHalf: ResultRow[];
  splitHalfGroups: number;
  splitHalfQueries: number;
  duplicateDisplayNames: number;
}

type Row = Pick<TrustedVoiceprint, "id" | "speaker_id" | "meeting_id" | "vector" | "display_name">;

function percentile(sorted: number[], p: number): number {
  const x = (sorted.length - 1) * p;
  const lo = Math.floor(x);
  const hi = Math.ceil(x);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (x - lo);
}

export function distribution(values: number[]): Distribution | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return {
    n: sorted.length,
    min: sorted[0],
    p10: percentile(sorted, 0.1),
    p50: percentile(sorted, 0.5),
    p90: percentile(sorted, 0.9),
    max: sorted[sorted.length - 1],
  };
}

function groupBy<T, K>(items: readonly T[], key: (item: T) => K): Map<K, T[]> {
  const groups = new Map<K, T[]>();
  for (const item of items) groups.set(key(item), [...(groups.get(key(item)) ?? []), item]);
  return groups;
}

/** The best-scoring speaker among `candidates` (the first met wins a tie), or null. */
function best(queries: ArrayLike<number>[], candidates: readonly Row[], rule: ScoringRule): { speaker: number; score: number } | null {
  let found: { speaker: number; score: number } | null = null;
  for (const [speaker, rows] of groupBy(candidates, (row) => row.speaker_id)) {
    const score = similarityByRule(
      queries,
      rows.map((row) => row.vector),
      rule,
    );
    if (found === null || score > found.score) found = { speaker, score };
  }
  return found;
}

function emptyRows(): ResultRow[] {
  return reportRules.flatMap((rule) => reportThresholds.map((threshold) => ({ rule, threshold, correct: 0, wrong: 0, unassigned: 0, gated: 0 })));
}

export function speakerMatchingReport(input: readonly Row[]): SpeakerMatchingReport {
  const rows = input.filter((row) => row.speaker_id !== null && voiceprintNorm(row.vector) > 0);
  const bySpeaker = groupBy(rows, (row) => row.speaker_id);
  const order = [...bySpeaker].sort(([a, ra], [b, rb]) => rb.length - ra.length || a - b);
  const speakers = order.map(([, list], index) => ({
    label: `S${index + 1}`,
    count: list.length,
    meetings: new Set(list.map((row) => row.meeting_id)).size,
  }));

  const same: number[] = [];
  const within: number[] = [];
  for (const list of bySpeaker.values()) {
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length; j++) {
        const score = cosineSimilarity(list[i].vector, list[j].vector);
        (list[i].meeting_id === list[j].meeting_id ? within : same).push(score);
      }
    }
  }
  const wrong: number[] = [];
  for (const row of rows) {
    let top = Number.NEGATIVE_INFINITY;
    for (const other of rows) if (other.speaker_id !== row.speaker_id) top = Math.max(top, cosineSimilarity(row.vector, other.vector));
    if (top !== Number.NEGATIVE_INFINITY) wrong.push(top);
  }

  const lomo = emptyRows();
  const multiMeeting = order.filter(([, list]) => new Set(list.map((row) => row.meeting_id)).size > 1);
  const groups = multiMeeting.flatMap(([speaker, list]) => [...groupBy(list, (row) => row.meeting_id)].map(([meeting, members]) => ({ speaker, meeting, members })));
  for (const result of lomo) {
    for (const group of groups) {
      const candidates = rows.filter((row) => row.meeting_id !== group.meeting);
      const found = best(group.members.map((row) => row.vector), candidates, result.rule);
      if (found === null || found.score < result.threshold) {
        result.unassigned++;
      } else if (found.speaker === group.speaker) {
        result.correct++;
        const own = candidates.filter((row) => row.speaker_id === group.speaker);
        if (new Set(own.map((row) => row.meeting_id)).size >= 2 && own.length >= 20) result.gated++;
      } else {
        result.wrong++;
      }
    }
  }

  const splitGroups = [...groupBy(rows, (row) => `${row.meeting_id}\u0000${row.speaker_id}`).values()]
    .filter((members) => members.length >= 4)
    .map((members) => {
      const sorted = [...members].sort((a, b) => a.id - b.id);
      return { speaker: sorted[0].speaker_id, queries: sorted.slice(0, Math.floor(sorted.length / 2)) };
    });
  const splitHalf = emptyRows();
  for (const result of splitHalf) {
    for (const group of splitGroups) {
      const held = new Set(group.queries.map((row) => row.id));
      const candidates = rows.filter((row) => !held.has(row.id));
      for (const query of group.queries) {
        const found = best([query.vector], candidates, result.rule);
        if (found === null || found.score < result.threshold) result.unassigned++;
        else if (found.speaker === group.speaker) result.correct++;
        else result.wrong++;
      }
    }
  }

  const namesToIds = groupBy(order, ([, list]) => list[0].display_name);
  return {
    speakers,
    sameSpeaker: distribution(same),
    sameSpeakerWithinMeeting: distribution(within),
    wrongSpeaker: distribution(wrong),
    lomo,
    lomoUnscorableSpeakers: order.length - multiMeeting.length,
    splitHalf,
    splitHalfGroups: splitGroups.length,
    splitHalfQueries: splitGroups.reduce((sum, group) => sum + group.queries.length, 0),
    duplicateDisplayNames: [...namesToIds.values()].filter((ids) => ids.length > 1).length,
  };
}

const summary = (value: Distribution | null) =>
  value === null
    ? "n/a"
    : `n=${value.n}, min=${value.min.toFixed(3)}, p10=${value.p10.toFixed(3)}, p50=${value.p50.toFixed(3)}, p90=${value.p90.toFixed(3)}, max=${value.max.toFixed(3)}`;

export function formatSpeakerMatchingReport(report: SpeakerMatchingReport, modelId: string): string {
  const row = (result: ResultRow, gate: boolean) =>
    `| ${result.rule} | ${result.threshold.toFixed(2)} | ${result.correct} | ${result.wrong} | ${result.unassigned} |${gate ? ` ${result.gated} |` : ""}`;
  return [
    "# Speaker matching report",
    "",
    `Model: ${modelId}`,
    "",
    "## Speakers",
    "",
    "| Speaker | Embeddings | Meetings |",
    "| --- | ---: | ---: |",
    ...report.speakers.map((speaker) => `| ${speaker.label} | ${speaker.count} | ${speaker.meetings} |`),
    "",
    `Speakers sharing a display name: ${report.duplicateDisplayNames}`,
    "",
    "## Similarity distributions",
    "",
    `Same-speaker pairs across meetings: ${summary(report.sameSpeaker)}`,
    `Same-speaker pairs within one meeting: ${summary(report.sameSpeakerWithinMeeting)}`,
    `Wrong-speaker maximum per embedding: ${summary(report.wrongSpeaker)}`,
    "",
    "## Leave-one-meeting-out",
    "",
    `Labels with only one meeting, not scored: ${report.lomoUnscorableSpeakers}`,
    "",
    "| Rule | Threshold | Correct | Wrong | Unassigned | Gate |",
    "| --- | ---: | ---: | ---: | ---: | ---: |",
    ...report.lomo.map((result) => row(result, true)),
    "",
    "## Split-half (within meeting, per embedding)",
    "",
    `Groups scored: ${report.splitHalfGroups}`,
    `Queries scored: ${report.splitHalfQueries}`,
    "",
    "| Rule | Threshold | Correct | Wrong | Unassigned |",
    "| --- | ---: | ---: | ---: | ---: |",
    ...report.splitHalf.map((result) => row(result, false)),
    "",
  ].join("\n");
}

const accuracy = (result: ResultRow) => result.correct / Math.max(1, result.correct + result.wrong + result.unassigned);

function bestRow(rows: readonly ResultRow[]): ResultRow {
  return rows.reduce((winner, result) => (accuracy(result) > accuracy(winner) ? result : winner));
}

export function reportSummary(report: SpeakerMatchingReport, path: string): string {
  const voiceprints = report.speakers.reduce((sum, speaker) => sum + speaker.count, 0);
  const scored = report.lomo.some((result) => result.correct + result.wrong + result.unassigned > 0);
  const winner = bestRow(scored ? report.lomo : report.splitHalf);
  const branch = scored ? "LOMO best rule " : "no speaker has voiceprints in two meetings yet; split-half best rule ";
  return `Report written: ${counted(report.speakers.length, "speaker")}, ${counted(voiceprints, "voiceprint")}, ${branch}${winner.rule} at ${winner.threshold.toFixed(2)}. ${path}`;
}

/** "YYYY-MM-DD-HHMM" of the current UTC time. */
export function reportStamp(date: Date): string {
  const iso = date.toISOString();
  return `${iso.slice(0, 10)}-${iso.slice(11, 13)}${iso.slice(14, 16)}`;
}

/** The settings action: writes the report under "reports" in the export directory, copies it, and sums it up. */
export async function writeSpeakerMatchingReport(): Promise<string> {
  const model = await latestEmbeddingModel();
  if (model === null) throw new Error("No embedding model is available for a report.");
  const report = speakerMatchingReport(await loadTrustedVoiceprints(model));
  const text = formatSpeakerMatchingReport(report, model);
  const folder = await join(await exportDirectory(), "reports");
  await mkdir(folder, { recursive: true });
  const path = await join(folder, `speaker-matching-${reportStamp(new Date())}.md`);
  await writeTextFile(path, text);
  await writeClipboardText(text);
  return reportSummary(report, path);
}
