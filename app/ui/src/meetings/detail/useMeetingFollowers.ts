// What the meeting screen does on its own as things change: messages that go away, the
// fields that follow a reload, the transcript that follows the playhead, a search hit it
// was opened at, and voiceprints computed once for a meeting that has none.
import { useEffect, useRef, type Dispatch, type RefObject } from "react";
import type { PlaybackClient, PlaybackSnapshot } from "../../engine/PlaybackClient";
import type { MeetingRow } from "../types";
import { isValidPlaybackSpeed } from "../../settings/PlaybackSpeed";
import { errorText } from "../../shared/errors";
import type { FindMatch } from "../../transcript/FindMatches";
import type { InitialHit, MeetingDetailAction, MeetingDetailState } from "./MeetingDetailReducer";
import { voiceprintToast } from "./SpeakerSaves";

const TOAST_MS = 4000;
const COPIED_MS = 2500;

/** A toast and the "Copied" mark go away on their own. */
export function useFadingMessages(state: Pick<MeetingDetailState, "toast" | "copied">, dispatch: Dispatch<MeetingDetailAction>): void {
  const { toast, copied } = state;
  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => dispatch({ type: "toast", text: null }), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast, dispatch]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => dispatch({ type: "copied", on: false }), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied, dispatch]);
}

/** The typed fields start from the loaded meeting and the stored speed; a finished job reloads both. */
export function useLoadedFields(
  meeting: MeetingRow | null,
  storedSpeed: number,
  processingActive: boolean,
  reload: () => Promise<void>,
  dispatch: Dispatch<MeetingDetailAction>,
): void {
  useEffect(() => {
    if (meeting) dispatch({ type: "meeting_loaded", title: meeting.title, expectedSpeakers: meeting.expected_speakers });
  }, [meeting, dispatch]);
  useEffect(() => {
    if (isValidPlaybackSpeed(storedSpeed)) dispatch({ type: "speed", rate: storedSpeed });
  }, [storedSpeed, dispatch]);
  // When this meeting's processing ends the transcript and the audio are new.
  const wasActive = useRef(processingActive);
  useEffect(() => {
    if (wasActive.current && !processingActive) {
      void reload();
      dispatch({ type: "restart_audio" });
    }
    wasActive.current = processingActive;
  }, [processingActive, reload, dispatch]);
}

/** The block cursor follows the blocks across reloads. */
export function useCursorAcrossReloads(blockIds: readonly number[], dispatch: Dispatch<MeetingDetailAction>): void {
  const previousIds = useRef<readonly number[]>(blockIds);
  useEffect(() => {
    dispatch({ type: "blocks_changed", ids: blockIds, previous: previousIds.current });
    previousIds.current = blockIds;
  }, [blockIds, dispatch]);
}

export interface FollowContext {
  transcript: RefObject<HTMLOListElement | null>;
  region: RefObject<HTMLDivElement | null>;
  snapshot: PlaybackSnapshot;
  activeIds: readonly number[];
  /** Something covers the transcript or the user is looking at find matches. */
  held: boolean;
  reveal(segmentId: number, align: ScrollLogicalPosition): void;
}

/** Following the playhead, unless the user scrolled away or something covers it. */
export function useFollowPlayhead({ transcript, region, snapshot, activeIds, held, reveal }: FollowContext): void {
  const followed = useRef<number | null>(null);
  useEffect(() => {
    if (held || snapshot.status !== "playing") return;
    const first = activeIds[0];
    if (first === undefined || first === followed.current) return;
    const previous =
      followed.current === null ? null : (transcript.current?.querySelector<HTMLElement>(`[data-segment-id="${followed.current}"]`) ?? null);
    const area = region.current?.getBoundingClientRect();
    const inView =
      !previous ||
      !area ||
      (() => {
        const box = previous.getBoundingClientRect();
        return box.top >= area.top && box.bottom <= area.bottom;
      })();
    followed.current = first;
    if (inView) reveal(first, "nearest");
  }, [activeIds, snapshot.status, held, reveal, transcript, region]);
}

export interface HitContext {
  hit: InitialHit | null | undefined;
  complete: boolean;
  ready: boolean;
  findOpen: boolean;
  matches: readonly FindMatch[];
  currentMatch: number;
  client: RefObject<PlaybackClient | null>;
  transcript: RefObject<HTMLOListElement | null>;
  dispatch: Dispatch<MeetingDetailAction>;
  reveal(segmentId: number, align: ScrollLogicalPosition): void;
}

/**
 * Opened from a transcript search hit: find the query in that segment, centre it, seek
 * there. The current find match stays in view.
 */
export function useSearchHit({ hit, complete, ready, findOpen, matches, currentMatch, client, transcript, dispatch, reveal }: HitContext): void {
  const hitApplied = useRef(false);
  useEffect(() => {
    if (!hit || hitApplied.current || !complete) return;
    hitApplied.current = true;
    dispatch({ type: "find_at", index: matches.findIndex((match) => match.segmentId === hit.segmentId) });
    reveal(hit.segmentId, "center");
  }, [hit, complete, matches, reveal, dispatch]);
  const hitSeeked = useRef(false);
  useEffect(() => {
    if (!hit || hitSeeked.current || !ready) return;
    hitSeeked.current = true;
    void client.current?.seek(hit.start, false).catch(() => undefined);
  }, [hit, ready, client]);
  useEffect(() => {
    const match = matches[currentMatch];
    if (!findOpen || !match) return;
    transcript.current?.querySelector(`mark[data-match-index="${match.index}"]`)?.scrollIntoView?.({ block: "center" });
  }, [findOpen, currentMatch, matches, transcript]);
}

export interface VoiceprintContext {
  meetingId: number;
  eligible: boolean;
  runtimeIdle: boolean;
  compute?(meetingId: number): Promise<{ embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }>;
  reload(): Promise<void>;
  dispatch: Dispatch<MeetingDetailAction>;
}

/** Voiceprints for a meeting that has none yet, once, while nothing records. */
export function useVoiceprintsOnce({ meetingId, eligible, runtimeIdle, compute, reload, dispatch }: VoiceprintContext): void {
  const tried = useRef(false);
  useEffect(() => {
    if (tried.current || !eligible || !runtimeIdle || !compute) return;
    tried.current = true;
    dispatch({ type: "busy", on: true });
    void compute(meetingId)
      .then(async (outcome) => {
        await reload();
        dispatch({ type: "toast", text: voiceprintToast(outcome) });
      })
      .catch((failure) => dispatch({ type: "error", message: `Could not compute voiceprints. ${errorText(failure)}` }))
      .finally(() => dispatch({ type: "busy", on: false }));
  }, [eligible, runtimeIdle, compute, meetingId, reload, dispatch]);
}
