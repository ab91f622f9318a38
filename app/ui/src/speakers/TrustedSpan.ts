/**
 * A voiceprint counts only while no hidden system segment of its meeting is its own
 * segment or overlaps the stretch it was computed from. The arguments are SQL
 * expressions for the voiceprint's meeting, segment id and span.
 */
export function trustedSpan(of: { meeting: string; segment: string; start: string; end: string }): string {
  return `NOT EXISTS (SELECT 1 FROM segments AS hidden
    WHERE hidden.meeting_id = ${of.meeting} AND hidden.track = 'system' AND hidden.deleted_at IS NOT NULL
      AND (hidden.id = ${of.segment} OR (hidden.start < ${of.end} AND ${of.start} < hidden.end)))`;
}

/** The condition for an embeddings row under the alias `e`. */
export const trustedEmbedding = (alias = "e"): string =>
  trustedSpan({ meeting: `${alias}.meeting_id`, segment: `${alias}.segment_id`, start: `${alias}.seg_start`, end: `${alias}.seg_end` });
