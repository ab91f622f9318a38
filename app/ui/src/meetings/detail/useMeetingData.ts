// Everything the meeting view reads, loaded together and reloaded after changes; an
// answer to a superseded load is dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../shared/errors";
import { meetingDirectory } from "../../exports/MeetingFolders";
import { exists } from "../../host/fs";
import { getMeeting, listDeletedText, listSpeakers, loadMeetingDetail, loadMeetingDetailStart } from "../MeetingStore";
import type { MeetingDetail, SegmentRow, SpeakerRow } from "../types";
import { defaultSettings, type Settings } from "../../settings/Settings";
import { loadSettings, onSettingsUpdated } from "../../settings/SettingsStore";
import { listLabelCandidates, type StoredCandidate } from "../../speakers/SpeakerMatcher";
import { getVoiceprintBackfillPlan } from "../../speakers/VoiceprintBackfill";
import { speakerLanes } from "../../player/SpeakerLanes";
import { unassignedLabels } from "../../speakers/editor/SpeakerChoices";
import { speakerColorSlots } from "../../transcript/SpeakerColors";
import { buildTranscript } from "../../transcript/TranscriptModel";

export interface MeetingData {
  detail: MeetingDetail;
  deleted: { segments: SegmentRow[]; speakers: SpeakerRow[] };
  directory: SpeakerRow[];
  candidates: StoredCandidate[];
  eligible: boolean;
  folderPath: string | null;
  folderExists: boolean;
  /** False while only the first part of a long transcript has come. */
  complete: boolean;
}

// Segments shown before the rest of a long meeting has come: a few screenfuls of blocks.
export const FIRST_PART_ROWS = 200;

/**
 * Loads a meeting. With `onFirstPart`, a meeting longer than its first part is handed
 * over twice: first with only its first segments (`complete` false), then whole. The
 * shell answers one query at a time, so the whole's large answer is asked for only after
 * everything the first part needs has come: queued earlier, it would hold up the small
 * queries that follow one another in the other reads.
 */
export async function loadMeetingData(meetingId: number, onFirstPart?: (data: MeetingData) => void): Promise<MeetingData> {
  const start = onFirstPart ? loadMeetingDetailStart(meetingId, FIRST_PART_ROWS) : null;
  start?.catch(() => undefined);
  // Everything is asked for at once: each answer's trip through the shell then overlaps
  // the others'.
  const others = Promise.all([
    listDeletedText(meetingId),
    listSpeakers(),
    listLabelCandidates(meetingId),
    getVoiceprintBackfillPlan(meetingId),
  ]);
  others.catch(() => undefined);
  const folder = getMeeting(meetingId)
    .then(async (meeting) => {
      if (meeting === undefined) return { path: null, exists: false };
      const path = await meetingDirectory(meeting.folder, meeting.root_directory);
      return { path, exists: await exists(path).catch(() => false) };
    })
    .catch(() => ({ path: null, exists: false }));
  const readWhole = () => {
    const promise = loadMeetingDetail(meetingId);
    promise.catch(() => undefined);
    return promise;
  };
  const early = start ? null : readWhole();
  const [[deleted, directory, candidates, plan], place] = await Promise.all([others, folder]);
  const assemble = (detail: MeetingDetail, complete: boolean): MeetingData => ({
    detail,
    deleted,
    directory,
    candidates,
    eligible: plan.eligible,
    folderPath: place.path,
    folderExists: place.exists,
    complete,
  });
  if (start && onFirstPart) {
    const first = await start;
    // A meeting that fits in its first part has come whole.
    if (first.complete) return assemble(first.detail, true);
    onFirstPart(assemble(first.detail, false));
  }
  return assemble(await (early ?? readWhole()), true);
}

// Resolves once the browser has painted what was committed before the call.
function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") return void setTimeout(resolve, 0);
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

/**
 * The meeting's data, reloaded on `reload` and when `dataRevision` grows. The first load
 * of a long meeting shows its first part before the whole (`firstPart`; not when the view
 * opens deep inside the transcript); later reloads replace the shown data only when whole.
 */
export function useMeetingData(
  meetingId: number,
  dataRevision: number,
  onLoadError: (message: string) => void,
  firstPart = true,
) {
  const [data, setData] = useState<MeetingData | null>(null);
  const sequence = useRef(0);
  // The meeting whose whole data has been shown: its reloads need no first part.
  const shownWhole = useRef<number | null>(null);
  const onError = useRef(onLoadError);
  onError.current = onLoadError;

  const reload = useCallback(async () => {
    const number = ++sequence.current;
    const first: { painted?: Promise<void> } = {};
    const showFirstPart =
      firstPart && shownWhole.current !== meetingId
        ? (part: MeetingData) => {
            if (number !== sequence.current) return;
            setData(part);
            first.painted = afterNextPaint();
          }
        : undefined;
    try {
      const loaded = await loadMeetingData(meetingId, showFirstPart);
      // The whole must not be rendered in the same pass as the first part, or the first
      // part would never be seen.
      if (first.painted) await first.painted;
      if (number === sequence.current) {
        shownWhole.current = meetingId;
        setData(loaded);
      }
    } catch (error) {
      if (number === sequence.current) onError.current(errorText(error));
    }
  }, [meetingId, firstPart]);

  useEffect(() => {
    if (dataRevision > 0) {
      shownWhole.current = null;
      setData(null);
    }
    void reload();
  }, [reload, dataRevision]);

  return { data, reload };
}

export interface ViewSettings {
  settings: Settings;
  loaded: boolean;
}

export function useViewSettings(onLoadError: (message: string) => void): ViewSettings {
  const [state, setState] = useState<ViewSettings>({ settings: defaultSettings, loaded: false });
  const sequence = useRef(0);
  const onError = useRef(onLoadError);
  onError.current = onLoadError;
  useEffect(() => {
    const read = () => {
      const number = ++sequence.current;
      return loadSettings().then(
        (settings) => {
          if (number === sequence.current) setState({ settings, loaded: true });
          return settings;
        },
        (error) => {
          if (number === sequence.current) {
            setState((current) => ({ ...current, loaded: true }));
            onError.current(errorText(error));
          }
          throw error;
        },
      );
    };
    void read().catch(() => undefined);
    return onSettingsUpdated(read, () => undefined);
  }, []);
  return state;
}

/** Everything drawn from the loaded data, recomputed only when it changes. */
export function useTranscriptData(data: MeetingData | null) {
  const speakers = useMemo(() => {
    if (!data) return [];
    const byId = new Map([...data.directory, ...data.detail.speakers, ...data.deleted.speakers].map((s) => [s.id, s]));
    return [...byId.values()];
  }, [data]);
  const blocks = useMemo(() => (data ? buildTranscript(data.detail.segments, data.deleted.segments, speakers) : []), [data, speakers]);
  const slots = useMemo(() => speakerColorSlots(data?.detail.segments ?? [], data?.directory ?? []), [data]);
  const lanes = useMemo(() => (data ? speakerLanes(data.detail.segments, speakers) : []), [data, speakers]);
  const visible = data?.detail.segments ?? [];
  const rowsById = useMemo(() => {
    const map = new Map<number, SegmentRow>();
    for (const block of blocks) for (const segment of block.segments) map.set(segment.row.id, segment.row);
    return map;
  }, [blocks]);
  const deletedIds = useMemo(() => new Set(blocks.flatMap((b) => b.segments.filter((s) => s.deleted).map((s) => s.row.id))), [blocks]);
  const deletedCount = data?.deleted.segments.length ?? 0;
  const unassigned = useMemo(() => (data ? unassignedLabels(data.detail.segments, data.candidates) : []), [data]);
  return { speakers, blocks, slots, lanes, visible, rowsById, deletedIds, deletedCount, unassigned };
}
