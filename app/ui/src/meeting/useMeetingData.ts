// Everything the meeting view reads, loaded together and reloaded after changes; an
// answer to a superseded load is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../db/errors";
import { meetingDirectory } from "../exports/MeetingFolders";
import { exists } from "../host/fs";
import { getMeeting, listDeletedText, listSpeakers, loadMeetingDetail } from "../meetings/MeetingStore";
import type { MeetingDetail, SegmentRow, SpeakerRow } from "../meetings/types";
import { defaultSettings, type Settings } from "../settings/Settings";
import { loadSettings, onSettingsUpdated } from "../settings/SettingsStore";
import { listLabelCandidates, type StoredCandidate } from "../speakers/SpeakerMatcher";
import { getVoiceprintBackfillPlan } from "../speakers/VoiceprintBackfill";

export interface MeetingData {
  detail: MeetingDetail;
  deleted: { segments: SegmentRow[]; speakers: SpeakerRow[] };
  directory: SpeakerRow[];
  candidates: StoredCandidate[];
  eligible: boolean;
  folderPath: string | null;
  folderExists: boolean;
}

export async function loadMeetingData(meetingId: number): Promise<MeetingData> {
  // Everything is asked for at once: each answer's trip through the shell then overlaps
  // the others', and the transcript's large answer is not queued behind the small ones.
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
  const detail = await loadMeetingDetail(meetingId);
  const [[deleted, directory, candidates, plan], place] = await Promise.all([others, folder]);
  return { detail, deleted, directory, candidates, eligible: plan.eligible, folderPath: place.path, folderExists: place.exists };
}

export function useMeetingData(meetingId: number, dataRevision: number, onLoadError: (message: string) => void) {
  const [data, setData] = useState<MeetingData | null>(null);
  const sequence = useRef(0);
  const onError = useRef(onLoadError);
  onError.current = onLoadError;

  const reload = useCallback(async () => {
    const number = ++sequence.current;
    try {
      const loaded = await loadMeetingData(meetingId);
      if (number === sequence.current) setData(loaded);
    } catch (error) {
      if (number === sequence.current) onError.current(errorText(error));
    }
  }, [meetingId]);

  useEffect(() => {
    if (dataRevision > 0) setData(null);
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
