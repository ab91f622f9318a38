// The meetings' exported files after a rename or a speaker change. The lists show what the
// library holds whatever happened; files that could not follow stay pending for
// "Retry exports".
import { useState } from "react";
import { renameAndExport, writeExports } from "../exports/Exports";
import { runMeetingOperation } from "../meetings/MeetingOperation";
import type { MeetingRow } from "../meetings/types";

export interface MeetingExportsDeps {
  refreshLibrary(): Promise<unknown>;
  /** Shows a failure (kind "exports" offers "Retry exports"). */
  report(failure: unknown, kind: "exports"): void;
  /** Shows a warning text with "Retry exports", or clears the banner (null). */
  showWarning(text: string | null): void;
  /** Shows a speaker's page; after a merge the surviving speaker's page replaces the removed one's. */
  openSpeaker(speakerId: number): void;
  /** Reloads the open speaker's page, if one is open. */
  reloadOpenSpeaker(): Promise<void>;
}

export function useMeetingExports(deps: MeetingExportsDeps) {
  const [pendingExports, setPendingExports] = useState<number[]>([]);

  const renameSave = async (meeting: MeetingRow, title: string) => {
    try {
      const warning = await runMeetingOperation(() => renameAndExport(meeting.id, title));
      if (warning !== null) {
        setPendingExports((ids) => [...new Set([...ids, meeting.id])]);
        deps.showWarning(warning);
      }
    } finally {
      await deps.refreshLibrary();
    }
  };

  // After a speaker change, rewrite the affected meetings' files; failures stay pending.
  const afterSpeakerChange = async (affected: readonly number[], showSpeaker?: number) => {
    const ids = [...new Set([...pendingExports, ...affected])];
    try {
      if (ids.length > 0) await writeExports(ids);
      setPendingExports([]);
    } catch (failure) {
      setPendingExports(ids);
      deps.report(failure, "exports");
    }
    await deps.refreshLibrary();
    if (showSpeaker !== undefined) return deps.openSpeaker(showSpeaker);
    await deps.reloadOpenSpeaker();
  };

  const retryExports = () =>
    void runMeetingOperation(async () => {
      deps.showWarning(null);
      await writeExports(pendingExports);
      setPendingExports([]);
      await deps.refreshLibrary();
    }).catch((failure) => deps.report(failure, "exports"));

  return { pendingExports, renameSave, afterSpeakerChange, retryExports };
}
