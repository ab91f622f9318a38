// The library lists every screen of the main window reads, and their reloads.
import { useEffect, useMemo, useRef, useState } from "react";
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

/** The lists' queries, asked: the library answers one query after another, in this order. */
export interface ListsRead {
  /** What the meetings list needs. */
  first: Promise<Omit<LibraryLists, "directory">>;
  /** The speakers' directory: the slowest, and only the speakers screen's. */
  directory: Promise<LibraryLists["directory"]>;
}

/** Asks for the lists without waiting for them. */
export function readLibraryLists(): ListsRead {
  const first = Promise.all([listMeetings(), listMeetingAttendees(), countUnassignedLabels(), listSpeakers()]).then(
    ([meetings, speakerNames, unassigned, speakers]) => ({ meetings, speakerNames, unassigned, speakers }),
  );
  const directory = listSpeakerDirectory();
  // Read later, or not at all when the first queries failed: neither may be left unobserved.
  first.catch(() => undefined);
  directory.catch(() => undefined);
  return { first, directory };
}

/** Reads the lists; `shown` gets the meetings list's part before the directory has been read. */
export async function loadLibraryLists(
  shown?: (lists: Omit<LibraryLists, "directory">) => void,
  read: ListsRead = readLibraryLists(),
): Promise<LibraryLists> {
  const first = await read.first;
  shown?.(first);
  return { ...first, directory: await read.directory };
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
 * bursts of them are common (each voiceprint of a backfill, each processed meeting); the
 * directory's query reads every segment, so asks made while a reload runs share one reload
 * after it.
 * `shown` turns true once the first reload has given the meetings list its rows (or failed).
 * `started`, when given, is the first reload's read, asked for before the page was drawn;
 * `onShown` is told once `shown` turns true.
 */
export function useLibraryLists(report: (failure: unknown) => void, started?: ListsRead, onShown?: () => void) {
  const [lists, setLists] = useState<LibraryLists>(emptyLists);
  const [shown, setShown] = useState(false);
  const sequence = useRef(0);
  const early = useRef(started);
  const refreshLibrary = useMemo(
    () =>
      coalescedRuns(async () => {
        const number = ++sequence.current;
        const current = () => number === sequence.current;
        const read = early.current ?? readLibraryLists();
        early.current = undefined;
        try {
          const loaded = await loadLibraryLists((first) => {
            if (!current()) return;
            setLists((previous) => ({ ...first, directory: previous.directory }));
            setShown(true);
          }, read);
          if (current()) setLists(loaded);
        } catch (failure) {
          if (current()) report(failure);
        } finally {
          setShown(true);
        }
      }),
    [report],
  );
  useEffect(() => {
    if (shown) onShown?.();
  }, [shown, onShown]);
  return { lists, shown, refreshLibrary };
}
