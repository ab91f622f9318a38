// Choosing a speaker: ranked options for typed text, the meeting's unassigned labels in
// the order the user visits them, and the voice a target stands for.
import { fold, searchFold } from "../../dictionary/Folding";
import type { SegmentRow, SpeakerRow } from "../../meetings/types";
import type { StoredCandidate } from "../SpeakerMatcher";

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export interface RankedChoices {
  speakers: Array<Pick<SpeakerRow, "id" | "display_name">>;
  /** The trimmed text offered as a new speaker, when no name equals it. */
  create: string | null;
}

export function rankSpeakerChoices(
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name" | "is_me">>,
  query: string,
  limit = 8,
): RankedChoices {
  // Names and typed text compare folded: a name stored decomposed (imported from a list
  // made elsewhere) is found, and taken, by the same name typed composed.
  // Only the same name folded alike is taken as the one typed ("Strasse" may be another person
  // than "Straße"); finding one is looser.
  const needle = fold(query.trim());
  const sought = searchFold(query.trim());
  const remote = speakers.filter((speaker) => speaker.is_me !== 1);
  const matching = remote
    .filter((speaker) => searchFold(speaker.display_name).includes(sought))
    .sort((a, b) => {
      const aStarts = searchFold(a.display_name).startsWith(sought) ? 0 : 1;
      const bStarts = searchFold(b.display_name).startsWith(sought) ? 0 : 1;
      return aStarts - bStarts || collator.compare(a.display_name, b.display_name);
    })
    .slice(0, limit);
  const exact = remote.some((speaker) => fold(speaker.display_name) === needle);
  return { speakers: matching, create: needle !== "" && !exact ? query.trim() : null };
}

export interface UnassignedLabel {
  label: string;
  count: number;
  seconds: number;
  firstStart: number;
  firstEnd: number;
  firstSegmentId: number;
  suggestions: StoredCandidate[];
}

type LabelSegment = Pick<SegmentRow, "id" | "start" | "end" | "track" | "speaker_id" | "diar_label" | "deleted_at">;

export function unassignedLabels(segments: readonly LabelSegment[], candidates: readonly StoredCandidate[]): UnassignedLabel[] {
  const entries = new Map<string, UnassignedLabel>();
  const ordered = [...segments].sort((a, b) => a.start - b.start || a.id - b.id);
  for (const segment of ordered) {
    if (segment.track !== "system" || segment.deleted_at !== null || segment.speaker_id !== null || segment.diar_label === null) {
      continue;
    }
    const entry = entries.get(segment.diar_label) ?? {
      label: segment.diar_label,
      count: 0,
      seconds: 0,
      firstStart: segment.start,
      firstEnd: segment.end,
      firstSegmentId: segment.id,
      suggestions: candidates.filter((c) => c.diarLabel === segment.diar_label).sort((a, b) => a.rank - b.rank),
    };
    entry.count++;
    entry.seconds += Math.max(0, segment.end - segment.start);
    entries.set(segment.diar_label, entry);
  }
  return [...entries.values()].sort(
    (a, b) =>
      (b.suggestions.length > 0 ? 1 : 0) - (a.suggestions.length > 0 ? 1 : 0) ||
      a.firstStart - b.firstStart ||
      a.firstSegmentId - b.firstSegmentId,
  );
}

export function nextLabel(entries: readonly UnassignedLabel[], current: string | null): UnassignedLabel | null {
  if (entries.length === 0) return null;
  const index = entries.findIndex((entry) => entry.label === current);
  return index < 0 ? entries[0] : entries[(index + 1) % entries.length];
}

export function previousLabel(entries: readonly UnassignedLabel[], current: string | null): UnassignedLabel | null {
  if (entries.length === 0) return null;
  const index = entries.findIndex((entry) => entry.label === current);
  return index < 0 ? entries[entries.length - 1] : entries[(index - 1 + entries.length) % entries.length];
}

/** A segment's preview: from its start for up to 8 s, half a second past its end. */
export const previewWindow = (segment: Pick<SegmentRow, "start" | "end">): { from: number; until: number } => ({
  from: segment.start,
  until: Math.min(segment.end + 0.5, segment.start + 8),
});

export type EditorScope = "segment" | "block" | "label";

export interface VoiceSummary {
  ids: number[];
  count: number;
  seconds: number;
}

/** The segments the target's voice stands for under a scope. */
export function voiceSegments(
  target: Pick<SegmentRow, "id" | "speaker_id" | "diar_label">,
  scope: EditorScope,
  segments: readonly LabelSegment[],
  blockIds: readonly number[],
): VoiceSummary {
  const system = segments.filter((segment) => segment.track === "system" && segment.deleted_at === null);
  let picked: LabelSegment[];
  if (scope === "block") picked = segments.filter((segment) => blockIds.includes(segment.id));
  else if (target.speaker_id !== null) picked = system.filter((segment) => segment.speaker_id === target.speaker_id);
  else if (target.diar_label !== null) picked = system.filter((s) => s.speaker_id === null && s.diar_label === target.diar_label);
  else picked = system.filter((segment) => segment.id === target.id);
  return {
    ids: picked.map((segment) => segment.id),
    count: picked.length,
    seconds: picked.reduce((sum, segment) => sum + Math.max(0, segment.end - segment.start), 0),
  };
}

export type ScoreStyle = "muted" | "warn" | "ok";

export const scoreStyle = (score: number, reviewBand: number, autoBand: number): ScoreStyle =>
  score < reviewBand ? "muted" : score < autoBand ? "warn" : "ok";
