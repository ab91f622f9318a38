// The main page's library preparation after the migrations: where old meeting folders
// live, then the notes that are older than their meetings.
import { reexportStale } from "../exports/Exports";
import { discoverMeetingRoots } from "../exports/MeetingFolders";
import type { UpgradeState } from "./UpgradeState";

let prepared: Promise<void> | null = null;

export function prepareLibrary(report: (state: UpgradeState) => void): Promise<void> {
  prepared ??= (async () => {
    report({ kind: "working", step: "folders" });
    await discoverMeetingRoots();
    // The folders are known: what follows only rewrites notes.
    report({ kind: "working", step: "exports" });
    await reexportStale((completed, total) => {
      if (total > 0) report({ kind: "working", step: "exports", completed, total });
    });
  })();
  return prepared;
}

/** Forgets the page's preparation (tests switch hosts between cases). */
export function resetPrepareLibrary(): void {
  prepared = null;
}
