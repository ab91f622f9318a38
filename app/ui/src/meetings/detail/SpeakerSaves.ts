// Where a choice made in the speaker editor lands in the store: a few words become a
// segment of their own, otherwise the segment, the block, the speaker's segments in this
// meeting or every segment of the label change hands. Every save ends with the meeting's
// remaining unassigned labels matched again under the current settings.
import { counted } from "../../shared/counted";
import { getDatabase } from "../../db/LibraryDatabase";
import { writeExports } from "../../exports/Exports";
import { splitToSpeaker } from "../SplitToSpeaker";
import { loadSettings } from "../../settings/SettingsStore";
import {
  assignLabel,
  assignSegment,
  assignSegments,
  reassignSpeakerInMeeting,
  unassignSpeaker,
  type AssignmentScope,
  type SpeakerChoice,
} from "../../speakers/SpeakerAssignment";
import { acceptSuggestion, matchMeetingSpeakers, matchOptionsFrom, rematchEarlierMeetings } from "../../speakers/SpeakerMatcher";
import type { EditorScope } from "../../speakers/editor/SpeakerChoices";
import type { EditorTarget } from "../../speakers/editor/SpeakerEditor";

export const NO_SPEAKER_LABEL = "This segment has no speaker label. Use Reassign instead.";

export interface SpeakerStore {
  splitToSpeaker: typeof splitToSpeaker;
  assignSegment: typeof assignSegment;
  assignSegments: typeof assignSegments;
  reassignSpeakerInMeeting: typeof reassignSpeakerInMeeting;
  assignLabel: typeof assignLabel;
  unassignSpeaker: typeof unassignSpeaker;
  acceptSuggestion: typeof acceptSuggestion;
  /** Matches the meeting's unassigned labels again with the current settings. */
  rematch(meetingId: number): Promise<void>;
  /** The id a choice stands for once saved (a new name has just been created). */
  speakerIdOf(choice: SpeakerChoice): Promise<number | null>;
}

export const libraryStore: SpeakerStore = {
  splitToSpeaker,
  assignSegment,
  assignSegments,
  reassignSpeakerInMeeting,
  assignLabel,
  unassignSpeaker,
  acceptSuggestion,
  rematch: async (meetingId) => matchMeetingSpeakers(meetingId, matchOptionsFrom(await loadSettings())),
  speakerIdOf: async (choice) => {
    if (typeof choice === "number") return choice;
    const [row] = await (await getDatabase()).select<{ id: number }>(
      "SELECT id FROM speakers WHERE display_name = $1 AND is_me = 0 ORDER BY id DESC LIMIT 1",
      [choice.newName.trim()],
    );
    return row?.id ?? null;
  },
};

export interface SpeakerSaveResult {
  readyIds: number[];
  /** The speaker the target segment now has. */
  speakerId: number | null;
}

/** Saves the editor's choice for the target under the chosen scope. */
export async function saveSpeakerChoice(
  store: SpeakerStore,
  meetingId: number,
  updatedAt: string,
  target: EditorTarget,
  scope: EditorScope,
  choice: SpeakerChoice,
): Promise<SpeakerSaveResult> {
  const { segment, wordSpan } = target;
  if (wordSpan) {
    const request =
      wordSpan.startSegmentId === wordSpan.endSegmentId
        ? { segmentId: wordSpan.startSegmentId, startWordIndex: wordSpan.startWordIndex, endWordIndex: wordSpan.endWordIndex, expectedUpdatedAt: updatedAt }
        : { meetingId, span: wordSpan, expectedUpdatedAt: updatedAt };
    await store.splitToSpeaker(request, choice);
  } else if (scope === "segment") {
    await store.assignSegment(segment.id, choice);
  } else if (scope === "block") {
    await store.assignSegments(meetingId, target.blockIds ?? [segment.id], choice);
  } else if (segment.speaker_id !== null) {
    await store.reassignSpeakerInMeeting(meetingId, segment.speaker_id, choice);
  } else if (segment.diar_label !== null) {
    await store.assignLabel(meetingId, segment.diar_label, choice);
  } else {
    throw new Error(NO_SPEAKER_LABEL);
  }
  await store.rematch(meetingId);
  return { readyIds: [meetingId], speakerId: await store.speakerIdOf(choice) };
}

/** Which segments an unassign covers: the label scope of a speaker means all of theirs here. */
export function unassignScope(target: EditorTarget, scope: EditorScope): AssignmentScope {
  const { segment } = target;
  if (scope === "block") return { kind: "segments", segmentIds: target.blockIds ?? [segment.id] };
  if (scope === "label" && segment.speaker_id !== null) return { kind: "speaker", speakerId: segment.speaker_id };
  return { kind: "segment", segmentId: segment.id };
}

export async function unassignTarget(store: SpeakerStore, meetingId: number, target: EditorTarget, scope: EditorScope): Promise<SpeakerSaveResult> {
  await store.unassignSpeaker(meetingId, unassignScope(target, scope));
  await store.rematch(meetingId);
  return { readyIds: [meetingId], speakerId: null };
}

export async function acceptLabelSuggestion(store: SpeakerStore, meetingId: number, label: string, speakerId: number): Promise<SpeakerSaveResult> {
  await store.acceptSuggestion(meetingId, label, speakerId);
  await store.rematch(meetingId);
  return { readyIds: [meetingId], speakerId };
}

/** The passing notice after other meetings were matched again for a confirmed speaker. */
export function recognisedToast(name: string | null, result: { autoMeetings: readonly number[]; suggestedMeetings: readonly number[] }): string | null {
  const who = name ?? "speaker";
  if (result.autoMeetings.length > 0) return `Also recognised ${who} in ${counted(result.autoMeetings.length, "earlier meeting")}`;
  if (result.suggestedMeetings.length > 0) return `Suggested ${who} in ${counted(result.suggestedMeetings.length, "earlier meeting")}`;
  return null;
}

/** "Stored <n> voiceprints", with the skipped and unembedded counts when there are any. */
export function voiceprintToast(outcome: { embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }): string {
  let text = `Stored ${outcome.embeddedSegments} voiceprints`;
  if (outcome.skippedSegments > 0) text += `, skipped ${outcome.skippedSegments}`;
  if (outcome.unembeddedSegments > 0) text += `, unembedded ${outcome.unembeddedSegments}`;
  return text;
}

/**
 * After a speaker was confirmed in one meeting: match the earlier meetings again and
 * rewrite the files of those that got the speaker automatically.
 */
export async function rematchForConfirmedSpeaker(
  meetingId: number,
  speakerId: number,
): Promise<{ autoMeetings: number[]; suggestedMeetings: number[] }> {
  const result = await rematchEarlierMeetings(meetingId, speakerId, matchOptionsFrom(await loadSettings()));
  if (result.autoMeetings.length > 0) await writeExports(result.autoMeetings);
  return result;
}
