// The library lists every screen of the main window reads, and their reloads.
import { useMemo, useRef, useState } from "react";
import { countUnassignedLabels, listMeetingAttendees, listMeetings, listSpeakers } from "../meetings/MeetingStore";
import type { MeetingRow, SpeakerRow } from "../meetings/types";
import type { RecordingSnapshot } from "../recording/RecordingRuntime";
import { coalescedRuns } from "../shared/coalescedRuns";
import { listSpeakerDirectory, type DirectoryRow } from "../speakers/SpeakerDirectory";

export interface LibraryLists {
  meetings: MeetingRow[];
  speakerNames: Map<number, string[]>;
  unassigned: Map<number, number>;
  speakers: SpeakerRow[];
  directory: DirectoryRow[];
}

export const emptyLists: LibraryLists = { meetings: [], speakerNames: new Map(), unassigned: new Map(), speakers: [], directory: [] };

/**
 * Reads the lists. The library answers one query after another, so the meetings list's
 * queries go first and `shown` gets them before the speakers' directory (the slowest, and
 * only the speakers screen's) has been read.
 */
export async function loadLibraryLists(shown?: (lists: Omit<LibraryLists, "directory">) => void): Promise<LibraryLists> {
  const first = Promise.all([listMeetings(), listMeetingAttendees(), countUnassignedLabels(), listSpeakers()]);
  const directory = listSpeakerDirectory();
  // Read below; a failure of the first queries must not leave this one unobserved.
  directory.catch(() => undefined);
  const [meetings, speakerNames, unassigned, speakers] = await first;
  shown?.({ meetings, speakerNames, unassigned, speakers });
  return { meetings, speakerNames, unassigned, speakers, directory: await directory };
}

/** The key that changes whenever the runtime's state means the lists may be stale. */
export const runtimeChangeKey = (snapshot: RecordingSnapshot): string =>
  [
    snapshot.phase,
    snapshot.processing.join(","),
    snapshot.discardedMeetingId ?? "",
    snapshot.voiceprintBackfill.running,
    snapshot.voiceprintBackfill.remaining,
    snapshot.voiceprintBackfill.meetingId ?? "",
    snapshot.meetingsVersion,
  ].join(":");

/**
 * The lists and the way to reload them. Every library change asks for the lists again, and
 * bursts of them are common (each voiceprint of a backfill, each processed meeting); their
 * queries read every segment, so asks made while a reload runs share one reload after it.
 * `shown` turns true once the first reload has given the meetings list its rows (or failed).
 */
export function useLibraryLists(report: (failure: unknown) => void) {
  const [lists, setLists] = useState<LibraryLists>(emptyLists);
  const [shown, setShown] = useState(false);
  const sequence = useRef(0);
  const refreshLibrary = useMemo(
    () =>
      coalescedRuns(async () => {
        const number = ++sequence.current;
        const current = () => number === sequence.current;
        try {
          const loaded = await loadLibraryLists((first) => {
            if (!current()) return;
            setLists((previous) => ({ ...first, directory: previous.directory }));
            setShown(true);
          });
          if (current()) setLists(loaded);
        } catch (failure) {
          if (current()) report(failure);
        } finally {
          setShown(true);
        }
      }),
    [report],
  );
  return { lists, shown, refreshLibrary };
}
