// Gives selected words of remote segments to a speaker: the words become a confirmed
// row of their own, the words around them stay with the old speaker.
import { executeWrite, getDatabase } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import {
  confirmedCopies,
  resolveSpeakerChoice,
  settleEvent,
  targetSpeaker,
  type SpeakerChoice,
} from "../speakers/SpeakerAssignment";
import { listVisibleSegments } from "./MeetingStore";
import { changed, cutRanges, editContext, insertPiece, makePiece, updateToPiece } from "./SegmentPieces";
import { beginTranscriptEdit, isGuardFailure, parameters, segmentUnchanged, TRANSCRIPT_CHANGED } from "./TranscriptEdit";
import { compiledRules, notAllVisible, resolveSpan, type EditRequest } from "./TranscriptEdits";
import type { SegmentRow } from "./types";

export type SplitRequest =
  | EditRequest
  | { segmentId: number; startWordIndex: number; endWordIndex: number; expectedUpdatedAt: string };

export async function splitToSpeaker(request: SplitRequest, choice: SpeakerChoice): Promise<number> {
  let edit: EditRequest;
  if ("segmentId" in request) {
    const [row] = await (await getDatabase()).select<SegmentRow>("SELECT * FROM segments WHERE id = $1", [request.segmentId]);
    if (row === undefined) throw new Error("Only a remote segment can be split.");
    edit = {
      meetingId: row.meeting_id,
      expectedUpdatedAt: request.expectedUpdatedAt,
      span: {
        startSegmentId: row.id,
        endSegmentId: row.id,
        startWordIndex: request.startWordIndex,
        endWordIndex: request.endWordIndex,
      },
    };
  } else {
    edit = request;
  }
  const meetingId = edit.meetingId;
  await beginTranscriptEdit(meetingId, edit.expectedUpdatedAt);
  const affected = resolveSpan(await listVisibleSegments(meetingId), edit.span);
  if (affected.some((segment) => segment.row.track !== "system")) throw changed();
  const rules = await compiledRules();
  const cut = affected.map(({ row, range }) => {
    const context = editContext(row, rules);
    return { row, pieces: cutRanges(context, [range]).map((piece) => makePiece(context, piece, "keep")) };
  });
  const resolved = await resolveSpeakerChoice(choice);
  const autoEvents = await (await getDatabase()).select<{ diar_label: string; score: number; rule: string }>(
    "SELECT diar_label, score, rule FROM assignment_events WHERE meeting_id = $1 AND kind = 'auto'",
    [meetingId],
  );

  const { values, param } = parameters([meetingId, nowIso(), typeof resolved === "number" ? resolved : null]);
  const ids = affected.map((segment) => param(segment.row.id));
  const { target, create } = targetSpeaker(resolved, typeof resolved === "number" ? "$3" : param(resolved));
  const stale = [
    ...cut.map(({ row }, i) => `NOT ${segmentUnchanged({ param }, row, ids[i], "system")}`),
    notAllVisible({ param }, affected.map((segment) => segment.row.id)),
    `NOT EXISTS (SELECT 1 FROM meetings WHERE id = $1 AND updated_at = ${param(edit.expectedUpdatedAt)} AND status IN ('ready', 'error'))`,
    ...(typeof resolved === "number" ? ["NOT EXISTS (SELECT 1 FROM speakers WHERE id = $3 AND is_me = 0)"] : []),
  ];
  const statements = [
    `INSERT INTO speakers (display_name, created_at, updated_at) SELECT NULL, $2, $2 WHERE ${stale.join(" OR ")};`,
  ];
  cut.forEach(({ pieces }, i) => {
    for (const piece of pieces) if (!piece.selected) statements.push(insertPiece(piece, ids[i], param, "NULL"));
  });
  cut.forEach(({ pieces }, i) => {
    if (pieces.length > 1) statements.push(`DELETE FROM embeddings WHERE segment_id = ${ids[i]};`);
  });
  statements.push(...create);
  cut.forEach(({ row, pieces }, i) => {
    if (pieces.length > 1) return;
    const id = ids[i];
    statements.push(
      `DELETE FROM embeddings WHERE segment_id = ${id} AND (seg_start IS NOT ${param(row.start)} OR seg_end IS NOT ${param(row.end)});`,
    );
    const wasOtherAuto = row.assignment === "auto" && row.speaker_id !== null;
    if (wasOtherAuto) {
      statements.push(
        `UPDATE embeddings SET is_negative = 1
         WHERE segment_id = ${id} AND provenance = 'auto_matched' AND is_negative = 0 AND speaker_id <> ${target};`,
        confirmedCopies(id, target),
      );
    }
    statements.push(
      `UPDATE embeddings SET speaker_id = ${target}, provenance = 'human_confirmed' WHERE segment_id = ${id} AND is_negative = 0;`,
    );
    if (wasOtherAuto) {
      const auto = autoEvents.find((event) => event.diar_label === row.diar_label);
      const event = settleEvent(
        { diar_label: row.diar_label, speaker_id: row.speaker_id!, assignment: row.assignment, score: auto?.score ?? null, rule: auto?.rule ?? null },
        target,
        typeof resolved === "number" && row.speaker_id === resolved,
        param,
      );
      if (event !== null) statements.push(event);
    }
  });
  cut.forEach(({ pieces }, i) => {
    const selected = pieces.find((piece) => piece.selected)!;
    statements.push(
      updateToPiece(selected, ids[i], param, [
        `speaker_id = ${target}`,
        "assignment = 'human_confirmed'",
        ...(pieces.length > 1 ? ["split_from = NULL"] : []),
      ]),
    );
  });
  statements.push("UPDATE meetings SET updated_at = $2 WHERE id = $1;");
  try {
    await executeWrite(await getDatabase(), statements, values);
  } catch (error) {
    if (isGuardFailure(error, "speakers.display_name")) throw new Error(TRANSCRIPT_CHANGED);
    throw error;
  }
  return meetingId;
}
